// What the page gets of a read's frames: single H.264 frames with their codec
// and avcC record for WebCodecs, fragmented MP4 whose init segment names the
// codecs for Media Source Extensions, data as it is, and one sentence, once,
// for a stream the page cannot play. A camera's MPEG-TS recording (AAC in
// ADTS framing), recorded and read back through the service, becomes
// fragmented MP4 whose audio FFmpeg decodes.
#include "nimbo-server/MediaPackager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/Ffmpeg.h"
#include "Nimbo/HostMedia/Recorder.h"
#include "Nimbo/HostMedia/SearchSession.h"
#include "Platform/MediaService/MediaDesc.h"
#include "Platform/MediaService/MediaFrame.h"
#include "nimbo-server/PlayerMessage.h"

namespace nimbo_server {
namespace {

using Nimbo::HostMedia::StreamCodecs;

// One packager message taken apart: the JSON header, the bytes after it, and the time that was
// handed over beside the message rather than inside it.
struct Sent {
  nlohmann::json header;
  std::string payload;
  std::int64_t time;
};

// An avcC record of a Main profile level 3.0 stream with one SPS and PPS.
const std::vector<std::uint8_t> kAvcC = {1, 0x4d, 0x40, 0x1e, 0xff, 0xe1,
                                         0, 4,    0x67, 0x4d, 0x40, 0x1e,
                                         1, 0,    2,    0x68, 0xce};

// Owns the bytes that the views point into, so it must outlive them. A view is good only until the
// next Video call, because growing descriptors_ may move the arrays that earlier views point to;
// the tests pass each view on at once.
class Frames {
 public:
  // A video frame of stream 1 at `time`.
  Nimbo::FrameView Video(std::int64_t time, bool key, std::uint32_t codec,
                         bool config) {
    Nimbo::VideoEncDesc d;
    d.codec = codec;
    d.width = 320;
    d.height = 240;
    // 25 frames a second means 40 ms a frame, the step the tests put between timestamps.
    d.frameRateNumerator = 25;
    d.frameRateDenominator = 1;
    d.keyFrame = key ? 1 : 0;
    // Presentation lies 40 ms after the frame's timestamp, so a frame stamped 1000 is expected in
    // the messages as 1040.
    d.compositionOffsetMs = 40;
    descriptors_.emplace_back();
    Nimbo::ByteWriter w(descriptors_.back().data(), 48);
    Nimbo::Encode(w, d);
    Nimbo::FrameView v;
    v.mediaType = Nimbo::kFrameVideo;
    // The MP4 test builds its key for codecs_ with this same byte; the two must stay equal for the
    // packager to find the stream there.
    v.streamId.guid.bytes[0] = 1;
    v.timestamp = time;
    v.descriptor = descriptors_.back().data();
    v.payload = payload_.data();
    v.payloadLength = static_cast<std::uint32_t>(payload_.size());
    // Only frames asked for with `config` bring the avcC record, which lets a test check what the
    // packager remembers from an earlier frame.
    if (config) {
      v.hasConfig = true;
      v.config = kAvcC.data();
      v.configLength = static_cast<std::uint32_t>(kAvcC.size());
    }
    return v;
  }

 private:
  std::vector<std::array<std::uint8_t, 48>> descriptors_;
  // A length-prefixed access unit (its bytes are not decoded here).
  std::vector<std::uint8_t> payload_ = {0, 0, 0, 3, 0x65, 0x88, 0x84};
};

class MediaPackagerTest : public ::testing::Test {
 protected:
  // Builds a packager whose two callbacks fill sent_ and problems_. It gets a pointer to codecs_
  // and the callbacks capture the fixture, so the packager must not outlive the test body.
  MediaPackager Make(MediaPackager::Form form) {
    return MediaPackager(
        form, &codecs_,
        [this](std::string message, std::int64_t time) {
          // The header length is 16 bits, low byte first: bytes 0x2c 0x01 give 44 + 256 = 300, so
          // the JSON runs from offset 4 to 303 and the payload starts at 304. Each char goes
          // through uint8_t first, since a signed char of 0x80 or more would otherwise spread its
          // sign over the upper bits.
          const std::uint32_t length =
              static_cast<std::uint8_t>(message[0]) |
              (static_cast<std::uint32_t>(static_cast<std::uint8_t>(message[1]))
               << 8);
          sent_.push_back({nlohmann::json::parse(message.substr(4, length)),
                           message.substr(4 + length), time});
        },
        [this](const std::string& sentence) { problems_.push_back(sentence); });
  }
  std::map<Nimbo::StreamId, StreamCodecs> codecs_;
  std::vector<Sent> sent_;
  std::vector<std::string> problems_;
  Frames frames_;
};

TEST_F(MediaPackagerTest, FramesCarryTheirCodecForWebCodecs) {
  MediaPackager packager = Make(MediaPackager::Form::kFrames);
  // A group's tail before any configuration decodes nowhere.
  packager.Add(frames_.Video(900, false, Nimbo::kVideoCodecH264, false));
  // This key frame brings the configuration that the frame after it, sent without one, still
  // depends on.
  packager.Add(frames_.Video(1000, true, Nimbo::kVideoCodecH264, true));
  packager.Add(frames_.Video(1040, false, Nimbo::kVideoCodecH264, false));
  // Three frames went in and two came out: the one at 900 leaves no message, and the last line of
  // the test checks that it raises no problem either. ASSERT guards the indexing below.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].header["kind"], "frame");
  // The six digits are bytes 1 to 3 of kAvcC: 4d, 40, 1e.
  EXPECT_EQ(sent_[0].header["codec"], "avc1.4d401e");
  // All 17 bytes of kAvcC as 34 lower-case hex digits.
  EXPECT_EQ(sent_[0].header["description"],
            "014d401effe100046"
            "74d401e01000268ce");
  EXPECT_EQ(sent_[0].header["key"], true);
  EXPECT_EQ(sent_[0].header["time"], 1040);  // presentation time
  EXPECT_EQ(sent_[0].time, 1040);
  // Four length bytes holding 3, then the three bytes they announce: the length prefix stays on.
  EXPECT_EQ(sent_[0].payload.size(), 7u);
  // The second frame had no configuration, so nothing new is described, yet its codec string is
  // still there, kept from the key frame.
  EXPECT_FALSE(sent_[1].header.contains("description"));
  EXPECT_EQ(sent_[1].header["codec"], "avc1.4d401e");
  EXPECT_EQ(sent_[1].header["key"], false);
  EXPECT_TRUE(problems_.empty());
}

TEST_F(MediaPackagerTest, ForwardReadsBecomeFragmentedMp4) {
  StreamCodecs known;
  known.hasVideo = true;
  Nimbo::StreamId stream;
  stream.guid.bytes[0] = 1;
  // The stream is registered with video and no audio before the packager sees a frame, so the init
  // segment is expected to name one codec only.
  codecs_[stream] = known;
  MediaPackager packager = Make(MediaPackager::Form::kFragmentedMp4);
  // Key frames at i = 0 and i = 10 make two groups of ten, stamped 1000 to 1360 and 1400 to 1760.
  for (int i = 0; i < 20; ++i) {
    packager.Add(frames_.Video(1000 + 40 * i, i % 10 == 0,
                               Nimbo::kVideoCodecH264, i % 10 == 0));
  }
  // No third key frame comes to end the second group, so its fragment has to be asked for before
  // counting: one init and two fragments.
  packager.Flush();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].header["kind"], "init");
  EXPECT_EQ(sent_[0].header["mime"], "video/mp4; codecs=\"avc1.4d401e\"");
  // The base is the first frame's own timestamp, not its presentation time of 1040.
  EXPECT_EQ(sent_[0].header["base"], 1000);
  // An MP4 box begins with a four-byte size and then its four-letter type, which is why the type
  // is read at offset 4.
  EXPECT_EQ(sent_[0].payload.substr(4, 4), "ftyp");
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(sent_[i].header["kind"], "fragment");
    EXPECT_EQ(sent_[i].payload.substr(4, 4), "moof");
  }
  // Each message holds its own fragment and nothing more (one buffer takes
  // what the muxer hands out, fragment after fragment): a moof, then an
  // mdat that ends the payload.
  for (int i = 1; i <= 2; ++i) {
    const std::string& p = sent_[i].payload;
    // Reads a box size, high byte first: 00 00 01 02 gives 258. The caller must make sure that
    // four bytes are there.
    auto boxSize = [&](std::size_t at) {
      std::size_t size = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        size = size << 8 | static_cast<std::uint8_t>(p[at + k]);
      }
      return size;
    };
    const std::size_t moof = boxSize(0);
    // Keeps the mdat's size and type, eight bytes after the moof, inside the payload before they
    // are read.
    ASSERT_LT(moof + 8, p.size());
    EXPECT_EQ(p.substr(moof + 4, 4), "mdat");
    EXPECT_EQ(moof + boxSize(moof), p.size());
  }
  EXPECT_EQ(sent_[1].header["from"], 1040);
  // The tenth frame is shown at 1040 + 9 * 40 = 1400 and lasts 40 ms, so the fragment ends at
  // 1440, exactly where the next one starts.
  EXPECT_EQ(sent_[1].header["to"], 1040 + 9 * 40 + 40);
  EXPECT_EQ(sent_[2].header["from"], 1440);
  EXPECT_TRUE(problems_.empty());
}

TEST_F(MediaPackagerTest, AStreamThePageCannotPlayIsNamedOnce) {
  for (auto form :
       {MediaPackager::Form::kFrames, MediaPackager::Form::kFragmentedMp4}) {
    // Both forms share the fixture, so the results of the first must go before the second is
    // counted. The packager is new in each round too: "once" is meant for each packager.
    sent_.clear();
    problems_.clear();
    MediaPackager packager = Make(form);
    for (int i = 0; i < 3; ++i) {
      packager.Add(
          frames_.Video(1000 + 40 * i, true, Nimbo::kVideoCodecMpeg4, true));
    }
    EXPECT_TRUE(sent_.empty());
    ASSERT_EQ(problems_.size(), 1u);
    EXPECT_NE(problems_[0].find("mpeg4"), std::string::npos) << problems_[0];
    // The sentence must also name the stream; the frame built here serves only to get its id.
    EXPECT_NE(problems_[0].find(
                  StreamIdText(frames_.Video(0, true, 0, false).streamId)),
              std::string::npos);
  }
}

// Gives the command's exit code, or -1 if it did not exit by itself. For a pipe the shell reports
// the last program's code.
int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Demuxes `file` as MP4 and decodes its audio: the audio packets, and how
// many of them decoded.
void DecodeAudio(const std::string& file, int* packets, int* decoded) {
  // The process id keeps test programs running side by side off each other's file. ASSERT in this
  // function returns from it alone, so the caller goes on with the counts reached so far.
  const std::string path =
      ::testing::TempDir() + "/packaged-" + std::to_string(getpid()) + ".mp4";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
  }
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  // Removing the name right after the open leaves the data readable through the open handle, and
  // no later failure can leave the file behind.
  std::remove(path.c_str());
  ASSERT_EQ(opened, 0) << Nimbo::HostMedia::AvErrorText(opened);
  Nimbo::HostMedia::InputContext in(raw);
  ASSERT_GE(avformat_find_stream_info(in.get(), nullptr), 0);
  const int audio =
      av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  ASSERT_GE(audio, 0) << "no audio track";
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  Nimbo::HostMedia::CodecContext decoder(avcodec_alloc_context3(codec));
  // Must come before the decoder is opened: it hands over the AAC configuration from the MP4
  // track, which raw AAC without ADTS headers does not repeat in its packets.
  avcodec_parameters_to_context(decoder.get(), in->streams[audio]->codecpar);
  ASSERT_EQ(avcodec_open2(decoder.get(), codec, nullptr), 0);
  Nimbo::HostMedia::Packet packet(av_packet_alloc());
  Nimbo::HostMedia::Frame frame(av_frame_alloc());
  while (av_read_frame(in.get(), packet.get()) == 0) {
    if (packet->stream_index == audio) {
      ++*packets;
      if (avcodec_send_packet(decoder.get(), packet.get()) == 0) {
        // One packet may give no frame or several, so the decoder is emptied before the next
        // packet is sent.
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
          ++*decoded;
        }
      }
    }
    // Runs for packets of other tracks too, as av_read_frame hands over a new reference each time.
    av_packet_unref(packet.get());
  }
}

// A camera that sends MPEG-TS carries AAC in ADTS framing, and the recorder
// stores its frames so; MP4 takes AAC without those headers.
TEST(MediaPackagerRecording, MpegTsCameraWithAacBecomesPlayableMp4) {
  // The code is grep's, so a missing ffmpeg and one without libx264 both lead to the skip.
  if (Shell("ffmpeg -hide_banner -encoders | grep -q libx264") != 0) {
    GTEST_SKIP() << "no ffmpeg program with libx264";
  }
  Nimbo::HostMedia::QuietFfmpegLog();
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) /
      ("packager-ts-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string clip = (dir / "camera.ts").string();
  // Two seconds at 25 frames a second with a key frame at least every 25 frames. The 48 kHz sound
  // makes about 94 AAC frames of 1024 samples.
  ASSERT_EQ(Shell("ffmpeg -v error -y -f lavfi -i "
                  "testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                  "sine=frequency=440:sample_rate=48000:duration=2 "
                  "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 "
                  "-c:a aac -b:a 64k -f mpegts '" +
                  clip + "'"),
            0);
  Nimbo::HostMedia::RecordRequest request;
  request.input = clip;
  request.db = (dir / "store.nimbo").string();
  request.hasStart = true;
  // A fixed start lets the read below set its time range without asking the recorder.
  request.start = 1704067200000;
  request.notice = [](const std::string&) {};
  Nimbo::HostMedia::RecordOutcome outcome;
  std::string error;
  ASSERT_TRUE(Nimbo::HostMedia::RecordFile(request, &outcome, &error)) << error;
  ASSERT_TRUE(outcome.codecs.hasAudio);

  std::unique_ptr<Nimbo::HostMedia::SearchSession> session =
      Nimbo::HostMedia::SearchSession::Open(request.db, &error);
  ASSERT_TRUE(session) << error;
  ASSERT_TRUE(session->Begin(&error)) << error;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> frames;
  Nimbo::HostMedia::ReadOptions options;
  // The bytes are copied so that they can be parsed after Run has returned, and the lock allows
  // calls from other threads.
  options.frameSink = [&](const std::uint8_t* frame, std::size_t size) {
    const std::lock_guard<std::mutex> lock(mutex);
    frames.emplace_back(frame, frame + size);
  };
  Nimbo::MediaService::Command command;
  command.streamSet1.insert(outcome.stream);
  // Five seconds on either side of the start hold the whole two-second clip.
  command.beginTime = request.start - 5000;
  command.endTime = request.start + 5000;
  command.direction = 1;
  Nimbo::HostMedia::SearchSummary summary;
  ASSERT_TRUE(session->Run(&command, options, &summary, &error)) << error;
  session->End();

  std::vector<std::string> problems;
  std::string file;
  int audioIn = 0;
  // The packager reads the session's codecs through a pointer, so the session object has to stay
  // alive after End.
  MediaPackager packager(
      MediaPackager::Form::kFragmentedMp4, &session->codecs(),
      [&](std::string message, std::int64_t) {
        const std::uint32_t length =
            static_cast<std::uint8_t>(message[0]) |
            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(message[1]))
             << 8);
        // Headers are dropped and the payloads joined in order: the init segment followed by its
        // fragments is one complete MP4 file.
        file += message.substr(4 + length);
      },
      [&](const std::string& sentence) { problems.push_back(sentence); });
  bool sawVideo = false;
  for (const auto& f : frames) {
    Nimbo::FrameView view;
    ASSERT_EQ(Nimbo::ParseFrame(f.data(), f.size(), &view),
              Nimbo::FrameStatus::kOk);
    if (view.endOfStream) continue;
    // The file starts at the first key frame, the first frame here.
    sawVideo = sawVideo || view.mediaType == Nimbo::kFrameVideo;
    // Sound before the first video frame is given to the packager but not counted, since the file
    // is not expected to hold it.
    if (view.mediaType == Nimbo::kFrameAudio && sawVideo) ++audioIn;
    packager.Add(view);
  }
  packager.Flush();
  // The text after << is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  // Without a fair number of audio frames the comparisons below would pass on next to nothing.
  ASSERT_GT(audioIn, 40);
  int packets = 0;
  int decoded = 0;
  DecodeAudio(file, &packets, &decoded);
  // The decoder holds back nothing at the end but may drop the first.
  EXPECT_GE(packets, audioIn - 1);
  EXPECT_GE(decoded, packets - 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbo_server

// The fragmented MP4 that goes to the browser, parsed back by FFmpeg: a
// clip encoded here (H.264 with B-frames and AAC) goes in frame by frame as
// the store delivers it; the init segment is ftyp + moov, every fragment is
// moof + mdat, opens on a key frame and decodes on its own after the init
// segment, and all of it together demuxes to every frame with its times.
#include "Nimbo/HostMedia/FragmentedMp4.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/Exporter.h"
#include "Nimbo/HostMedia/Ffmpeg.h"
#include "Platform/MediaService/MediaDesc.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

using Nimbo::HostMedia::CodecContext;
using Nimbo::HostMedia::FragmentedMp4;
using Nimbo::HostMedia::Frame;
using Nimbo::HostMedia::InputContext;
using Nimbo::HostMedia::Packet;

// One compressed packet as a store would hand it over. Both times already include kStart; dts sets
// the delivery order, and pts differs from it for video because B-frames are decoded out of
// display order.
struct Encoded {
  bool video;
  std::int64_t dts;  // ms
  std::int64_t pts;
  bool key;
  std::vector<std::uint8_t> data;
};

// Encoder output that the fixture's tests feed to the muxer. The two configs go into the options,
// the frames into AddVideo and AddAudio in the order they stand here.
struct Clip {
  // Holds the encoder's extradata unchanged; libx264 writes that as parameter sets behind start
  // codes, not as an avcC record.
  std::vector<std::uint8_t> avcC;
  std::vector<std::uint8_t> aacConfig;
  std::vector<Encoded> frames;  // video and audio, interleaved by time
};

// Added to each dts and pts, so demuxed times match only after Base() is subtracted. Without a
// large offset, a muxer that ignored the base could still pass.
constexpr std::int64_t kStart = 1704110400000;  // store time of the clip

// 2 s of 160x120 at 25 fps, a key frame every 10 frames, B-frames; AAC at
// 48 kHz. False when this FFmpeg has no H.264 encoder.
bool EncodeClip(Clip* clip) {
  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (h264 == nullptr || aac == nullptr) return false;
  CodecContext v(avcodec_alloc_context3(h264));
  v->width = 160;
  v->height = 120;
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  v->time_base = {1, 25};
  v->framerate = {25, 1};
  // Together with keyint_min and scenecut=0 this fixes the key frames at every tenth picture. The
  // tests count on it: 50 pictures give five fragments of ten.
  v->gop_size = 10;
  v->keyint_min = 10;
  v->max_b_frames = 2;
  // Puts the parameter sets into extradata, from where they are copied once the encoder is open.
  v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(v->priv_data, "preset", "ultrafast", 0);
  // The ultrafast preset alone turns B-frames off, so they are asked for again here.
  av_opt_set(v->priv_data, "x264-params", "bframes=2:scenecut=0", 0);
  if (avcodec_open2(v.get(), h264, nullptr) < 0) return false;
  clip->avcC.assign(v->extradata, v->extradata + v->extradata_size);

  CodecContext a(avcodec_alloc_context3(aac));
  a->sample_rate = 48000;
  a->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&a->ch_layout, 1);
  a->time_base = {1, 48000};
  a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(a.get(), aac, nullptr) < 0) return false;
  clip->aacConfig.assign(a->extradata, a->extradata + a->extradata_size);

  Frame picture(av_frame_alloc());
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = 160;
  picture->height = 120;
  av_frame_get_buffer(picture.get(), 0);
  Frame sound(av_frame_alloc());
  sound->format = AV_SAMPLE_FMT_FLTP;
  // An AAC frame codes 1024 samples, so each send below is exactly one frame.
  sound->nb_samples = 1024;
  sound->sample_rate = 48000;
  av_channel_layout_default(&sound->ch_layout, 1);
  av_frame_get_buffer(sound.get(), 0);
  Packet packet(av_packet_alloc());

  std::vector<Encoded> video;
  std::vector<Encoded> audio;
  // Takes all packets that are ready. The loop ends both when the encoder wants more input and
  // when it is fully flushed. Ticks become milliseconds: a video dts of 10 at 1/25 s gives 400,
  // then kStart is added.
  auto drain = [&](AVCodecContext* c, bool isVideo) {
    while (avcodec_receive_packet(c, packet.get()) == 0) {
      Encoded e;
      e.video = isVideo;
      e.dts = av_rescale_q(packet->dts, c->time_base, {1, 1000}) + kStart;
      e.pts = av_rescale_q(packet->pts, c->time_base, {1, 1000}) + kStart;
      e.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      // Copied because the packet's buffer is given up by the unref below.
      e.data.assign(packet->data, packet->data + packet->size);
      (isVideo ? video : audio).push_back(std::move(e));
      av_packet_unref(packet.get());
    }
  };
  for (int i = 0; i < 50; ++i) {
    // The encoder may still hold a reference to the buffer from an earlier send. This gives the
    // frame a buffer of its own, so pictures waiting in the encoder are not painted over.
    av_frame_make_writable(picture.get());
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) {
        // A diagonal gradient that moves with each picture. The sum is cut to a byte: x 159, y
        // 119, i 49 gives 523, stored as 11. Rows are linesize apart, which can be more than the
        // width.
        picture->data[0][y * picture->linesize[0] + x] =
            static_cast<std::uint8_t>(x + y + i * 5);
      }
    }
    // In YUV420P the two chroma planes have half the size each way, here 80x60.
    for (int y = 0; y < 60; ++y) {
      std::memset(picture->data[1] + y * picture->linesize[1], 128, 80);
      std::memset(picture->data[2] + y * picture->linesize[2], 90 + i, 80);
    }
    picture->pts = i;
    avcodec_send_frame(v.get(), picture.get());
    drain(v.get(), true);
  }
  // A null frame ends the stream and releases the pictures held back for reordering. Without it
  // the last group would come out short.
  avcodec_send_frame(v.get(), nullptr);
  drain(v.get(), true);
  // 94 x 1024 samples at 48 kHz are about 2.005 s, just enough to cover the 2 s of video.
  for (int i = 0; i < 94; ++i) {
    av_frame_make_writable(sound.get());
    auto* s = reinterpret_cast<float*>(sound->data[0]);
    for (int n = 0; n < 1024; ++n)
      s[n] = 0.1f * static_cast<float>((n % 64) - 32) / 32;
    // Counted in samples, matching the 1/48000 time base.
    sound->pts = i * 1024;
    avcodec_send_frame(a.get(), sound.get());
    drain(a.get(), false);
  }
  avcodec_send_frame(a.get(), nullptr);
  drain(a.get(), false);
  // As the store delivers them: by time, video by decode time.
  std::size_t vi = 0;
  std::size_t ai = 0;
  while (vi < video.size() || ai < audio.size()) {
    // Equal times put video first. The size checks stand before the indexing, so neither list is
    // read past its end once it is used up.
    if (ai == audio.size() ||
        (vi < video.size() && video[vi].dts <= audio[ai].dts)) {
      clip->frames.push_back(video[vi++]);
    } else {
      clip->frames.push_back(audio[ai++]);
    }
  }
  // The tests take the first video frame to be a key frame, so a clip that breaks this counts as a
  // failed encode, and SetUp then skips.
  return !video.empty() && video.front().key;
}

// The numbers repeat those in EncodeClip and must change along with them; only the two codec
// configs are taken from the clip.
FragmentedMp4::Options OptionsFor(const Clip& clip) {
  FragmentedMp4::Options o;
  o.video = true;
  o.videoCodec = Nimbo::kVideoCodecH264;
  o.width = 160;
  o.height = 120;
  o.frameRateNumerator = 25;
  o.frameRateDenominator = 1;
  o.videoConfig = clip.avcC;
  o.audio = true;
  o.audioCodec = Nimbo::kAudioCodecAac;
  o.sampleRate = 48000;
  o.channels = 1;
  o.audioConfig = clip.aacConfig;
  return o;
}

// The types of the top-level boxes of `bytes`; "!" for a box that runs
// past the end.
std::vector<std::string> Boxes(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> types;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    // A box starts with its length as a big-endian 32-bit number that includes the 8-byte header,
    // followed by four type characters. Bytes 00 00 00 18 mean 24 bytes in all.
    const std::uint32_t size = (std::uint32_t{bytes[at]} << 24) |
                               (std::uint32_t{bytes[at + 1]} << 16) |
                               (std::uint32_t{bytes[at + 2]} << 8) |
                               bytes[at + 3];
    // A size below 8 cannot even hold the header, and a size of 0 would keep the loop at the same
    // place forever. The special sizes 0 and 1 of the format therefore also come out as "!".
    if (size < 8 || at + size > bytes.size()) {
      types.push_back("!");
      return types;
    }
    types.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    at += size;
  }
  // One to seven bytes left over are too few for a header.
  if (at != bytes.size()) types.push_back("!");
  return types;
}

// What Demux finds. The video vectors follow packet order, which is decode order, so with B-frames
// the times in videoPts are not sorted.
struct Demuxed {
  int videoStreams = 0;
  int audioStreams = 0;
  std::vector<std::int64_t> videoPts;  // ms, media time
  std::vector<bool> videoKeys;
  int audioPackets = 0;
  int decodedPictures = 0;
};

// Demuxes `bytes` as an MP4 file and decodes its video.
bool Demux(const std::vector<std::uint8_t>& bytes, Demuxed* out) {
  // A writable array, since mkstemp replaces the X's in place.
  char path[] = "/tmp/nimbo-fmp4-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) ==
                       static_cast<ssize_t>(bytes.size());
  close(fd);
  AVFormatContext* raw = nullptr;
  const bool opened =
      written && avformat_open_input(&raw, path, nullptr, nullptr) == 0;
  // Removing the name right after the open covers the failure paths too; FFmpeg goes on reading
  // through its open descriptor.
  unlink(path);
  if (!opened) return false;
  InputContext in(raw);
  if (avformat_find_stream_info(in.get(), nullptr) < 0) return false;
  // Stays -1 when there is no video stream; then no decoder is opened and each packet counts as
  // audio.
  int video = -1;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodecParameters* par = in->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++out->videoStreams;
      video = static_cast<int>(i);
      EXPECT_EQ(par->codec_id, AV_CODEC_ID_H264);
      EXPECT_EQ(par->width, 160);
    }
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++out->audioStreams;
      EXPECT_EQ(par->codec_id, AV_CODEC_ID_AAC);
      EXPECT_EQ(par->sample_rate, 48000);
    }
  }
  CodecContext decoder;
  if (video >= 0) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    decoder.reset(avcodec_alloc_context3(codec));
    // Carries over the parameter sets found in the init segment, which the decoder needs before
    // the first picture.
    avcodec_parameters_to_context(decoder.get(), in->streams[video]->codecpar);
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  }
  Packet packet(av_packet_alloc());
  Frame picture(av_frame_alloc());
  auto receive = [&] {
    while (avcodec_receive_frame(decoder.get(), picture.get()) == 0) {
      ++out->decodedPictures;
    }
  };
  while (av_read_frame(in.get(), packet.get()) == 0) {
    if (packet->stream_index == video) {
      out->videoPts.push_back(
          av_rescale_q(packet->pts, in->streams[video]->time_base, {1, 1000}));
      out->videoKeys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
      avcodec_send_packet(decoder.get(), packet.get());
      receive();
    } else {
      // Counts whatever is not in the chosen video stream, without looking at its type.
      ++out->audioPackets;
    }
    av_packet_unref(packet.get());
  }
  if (decoder) {
    // A null packet makes the decoder give out pictures it still holds for reordering; without it
    // decodedPictures would fall short.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
  }
  return true;
}

// GoogleTest builds a new fixture for each test, so each one encodes its own clip. A skip in SetUp
// keeps the test body from running.
class FragmentedMp4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    Nimbo::HostMedia::QuietFfmpegLog();
    if (!EncodeClip(&clip_)) GTEST_SKIP() << "no H.264 encoder in this FFmpeg";
  }
  Clip clip_;
};

TEST_F(FragmentedMp4Test, InitAndFragmentsParseBackFrameForFrame) {
  std::string error;
  auto mp4 = FragmentedMp4::Create(OptionsFor(clip_), &error);
  ASSERT_NE(mp4, nullptr) << error;
  // A position of 0 from rfind with start 0 means the string begins with this text.
  EXPECT_EQ(mp4->MimeType().rfind("video/mp4; codecs=\"avc1.", 0), 0u)
      << mp4->MimeType();
  EXPECT_NE(mp4->MimeType().find(",mp4a.40.2\""), std::string::npos);

  std::vector<std::uint8_t> init;
  std::vector<std::vector<std::uint8_t>> fragments;
  std::vector<std::int64_t> fragmentFrom;
  int videoIn = 0;
  int audioIn = 0;
  // Becomes the dts of the first video frame, which EncodeClip has made sure is a key frame.
  std::int64_t firstKeyDts = 0;
  for (const Encoded& f : clip_.frames) {
    // Audio before the first key frame is left out.
    if (f.video && videoIn == 0) firstKeyDts = f.dts;
    if (f.video) ++videoIn;
    if (!f.video && videoIn > 0 && f.dts >= firstKeyDts) ++audioIn;
    // Read before the call, because only the change from not started to started tells the init
    // segment apart from a fragment.
    const bool wasStarted = mp4->Started();
    std::vector<std::uint8_t> out;
    const bool ok = f.video ? mp4->AddVideo(f.dts, f.pts, f.key, f.data.data(),
                                            f.data.size(), &out, &error)
                            : mp4->AddAudio(f.dts, f.data.data(), f.data.size(),
                                            &out, &error);
    ASSERT_TRUE(ok) << error;
    if (!wasStarted && mp4->Started()) {
      init = out;
    } else if (!out.empty()) {
      fragments.push_back(out);
      fragmentFrom.push_back(mp4->FragmentFrom());
    }
  }
  std::vector<std::uint8_t> out;
  // No key frame follows the last group to close it, so the fifth fragment comes from here.
  ASSERT_TRUE(mp4->Flush(&out, &error)) << error;
  ASSERT_FALSE(out.empty());
  fragments.push_back(out);
  fragmentFrom.push_back(mp4->FragmentFrom());
  EXPECT_EQ(mp4->Base(), firstKeyDts);

  EXPECT_EQ(Boxes(init), (std::vector<std::string>{"ftyp", "moov"}));
  // One fragment per key-frame group of 10 frames.
  ASSERT_EQ(fragments.size(), 5u);
  std::vector<std::uint8_t> whole = init;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    SCOPED_TRACE("fragment " + std::to_string(i));
    EXPECT_EQ(Boxes(fragments[i]), (std::vector<std::string>{"moof", "mdat"}));
    // On its own after the init segment: it opens on a key frame and all
    // ten of its pictures decode.
    std::vector<std::uint8_t> alone = init;
    // Each round starts from a fresh copy of the init segment, so a fragment that leaned on an
    // earlier one would lose pictures here.
    alone.insert(alone.end(), fragments[i].begin(), fragments[i].end());
    Demuxed d;
    ASSERT_TRUE(Demux(alone, &d));
    ASSERT_FALSE(d.videoKeys.empty());
    EXPECT_TRUE(d.videoKeys.front());
    EXPECT_EQ(d.videoKeys.size(), 10u);
    EXPECT_EQ(d.decodedPictures, 10);
    whole.insert(whole.end(), fragments[i].begin(), fragments[i].end());
  }
  Demuxed all;
  ASSERT_TRUE(Demux(whole, &all));
  EXPECT_EQ(all.videoStreams, 1);
  EXPECT_EQ(all.audioStreams, 1);
  EXPECT_EQ(static_cast<int>(all.videoPts.size()), videoIn);
  EXPECT_EQ(all.decodedPictures, videoIn);
  EXPECT_EQ(all.audioPackets, audioIn);
  // Media time + base is the store's presentation time, frame for frame.
  std::vector<std::int64_t> expected;
  for (const Encoded& f : clip_.frames) {
    if (f.video) expected.push_back(f.pts - mp4->Base());
  }
  // Must stop the test on a mismatch, as the loop below indexes both vectors.
  ASSERT_EQ(all.videoPts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Both lists are in decode order, so they compare by index without sorting. The 1 ms allows
    // for rounding between time scales.
    EXPECT_NEAR(all.videoPts[i], expected[i], 1) << "picture " << i;
  }
}

// The muxer reads a frame's bytes in place, without a copy: they need only
// last through the call. Here each frame comes from one buffer overwritten
// after every call, and all output is appended to one vector; the file must
// be the one made from frames that stay put.
TEST_F(FragmentedMp4Test, ReadsAFrameDuringItsCallOnly) {
  // Muxes the whole clip into one file. An ASSERT in here leaves only the lambda, not the test.
  auto run = [&](bool reuseBuffer, std::vector<std::uint8_t>* file) {
    std::string error;
    auto mp4 = FragmentedMp4::Create(OptionsFor(clip_), &error);
    ASSERT_NE(mp4, nullptr) << error;
    std::vector<std::uint8_t> scratch;
    for (const Encoded& f : clip_.frames) {
      const std::uint8_t* data = f.data.data();
      if (reuseBuffer) {
        scratch.assign(f.data.begin(), f.data.end());
        data = scratch.data();
      }
      const bool ok =
          f.video ? mp4->AddVideo(f.dts, f.pts, f.key, data, f.data.size(),
                                  file, &error)
                  : mp4->AddAudio(f.dts, data, f.data.size(), file, &error);
      ASSERT_TRUE(ok) << error;
      // A pointer kept past the call would now read 0xEE and change the output. With reuseBuffer
      // false, scratch is empty and this does nothing.
      std::fill(scratch.begin(), scratch.end(), 0xEE);
    }
    ASSERT_TRUE(mp4->Flush(file, &error)) << error;
  };
  std::vector<std::uint8_t> steady;
  std::vector<std::uint8_t> reused;
  run(false, &steady);
  run(true, &reused);
  EXPECT_EQ(Boxes(reused).front(), "ftyp");
  EXPECT_EQ(Boxes(reused).size(), 2u + 2u * 5u);  // ftyp, moov, 5 x moof+mdat
  EXPECT_TRUE(reused == steady) << "the output depends on frames' bytes "
                                   "after their call";
  Demuxed d;
  ASSERT_TRUE(Demux(reused, &d));
  EXPECT_EQ(d.decodedPictures, static_cast<int>(d.videoPts.size()));
}

TEST_F(FragmentedMp4Test, StartsAtTheFirstKeyFrame) {
  std::string error;
  auto mp4 = FragmentedMp4::Create(OptionsFor(clip_), &error);
  ASSERT_NE(mp4, nullptr) << error;
  // A read that begins in the middle of a group: its frames up to the next
  // key frame cannot decode and stay out.
  std::size_t skipped = 0;
  std::vector<std::uint8_t> out;
  for (const Encoded& f : clip_.frames) {
    // Drops the opening key frame and the two pictures after it, so the next seven pictures handed
    // in are not key frames.
    if (f.video && skipped < 3) {
      ++skipped;
      continue;
    }
    if (!f.video) continue;
    ASSERT_TRUE(mp4->AddVideo(f.dts, f.pts, f.key, f.data.data(), f.data.size(),
                              &out, &error))
        << error;
    // A key frame has to start the output in its own call, so a frame that leaves the muxer
    // unstarted must not be one.
    if (!mp4->Started()) {
      EXPECT_FALSE(f.key);
    }
    if (mp4->Started()) break;
  }
  ASSERT_TRUE(mp4->Started());
  // Ten pictures of 40 ms each make 400. This relies on the clip's first entry being a video
  // frame.
  EXPECT_EQ(mp4->Base(), clip_.frames.front().dts + 400);  // the 11th frame
}

TEST(FragmentedMp4Create, RefusesWhatABrowserCannotPlay) {
  FragmentedMp4::Options h264;
  h264.video = true;
  h264.videoCodec = Nimbo::kVideoCodecH264;
  h264.width = 320;
  h264.height = 240;
  // avcC of a High profile level 3.0 stream (parameter sets left out).
  h264.videoConfig = {1, 0x64, 0x00, 0x1e, 0xff, 0xe0, 0x00};
  struct Case {
    const char* name;
    FragmentedMp4::Options options;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"h264", h264, true});
  // Reset from h264 before most cases so that one thing is wrong at a time. The audio cases
  // instead build on each other: G.711 is refused, AAC in its place is accepted, then zero
  // channels is refused.
  FragmentedMp4::Options c = h264;
  c.videoCodec = Nimbo::kVideoCodecMpeg4;
  cases.push_back({"mpeg4 video", c, false});
  c = h264;
  c.videoConfig.clear();
  cases.push_back({"no parameter sets", c, false});
  c = h264;
  c.width = 0;
  cases.push_back({"no size", c, false});
  c = h264;
  c.audio = true;
  c.audioCodec = Nimbo::kAudioCodecG711A;
  c.sampleRate = 8000;
  c.channels = 1;
  cases.push_back({"g711 audio", c, false});
  c.audioCodec = Nimbo::kAudioCodecAac;
  c.audioConfig = Nimbo::HostMedia::MakeAacConfig(8000, 1);
  cases.push_back({"aac audio", c, true});
  c.channels = 0;
  cases.push_back({"no channels", c, false});
  // Default options ask for neither video nor audio.
  cases.push_back({"nothing", FragmentedMp4::Options(), false});
  for (const Case& k : cases) {
    std::string error;
    auto mp4 = FragmentedMp4::Create(k.options, &error);
    EXPECT_EQ(mp4 != nullptr, k.ok) << k.name << ": " << error;
    // A refusal must also give a reason.
    if (!k.ok) {
      EXPECT_FALSE(error.empty()) << k.name;
    }
  }
}

TEST(AvcCodecString, FromAvcCAndAnnexB) {
  // From an avcC record the string takes bytes 1 to 3, after the version byte: 4d 40 1f.
  EXPECT_EQ(
      Nimbo::HostMedia::AvcCodecString({1, 0x4d, 0x40, 0x1f, 0xff, 0xe1, 0}),
      "avc1.4d401f");
  // With start codes, the three bytes after the 0x67 header of the sequence parameter set are
  // used: 42 c0 15.
  EXPECT_EQ(Nimbo::HostMedia::AvcCodecString({0, 0, 0, 1, 0x67, 0x42, 0xc0,
                                              0x15, 0x8c, 0, 0, 1, 0x68, 0xce}),
            "avc1.42c015");
  // Only a picture parameter set (0x68) is present, which has no profile or level, so the result
  // is empty.
  EXPECT_EQ(Nimbo::HostMedia::AvcCodecString({0, 0, 1, 0x68, 0xce, 0x3c}), "");
  EXPECT_EQ(Nimbo::HostMedia::AvcCodecString({}), "");
}

}  // namespace

// End-to-end tests of nimbo-search: media made by the ffmpeg program is
// recorded, searched and exported by the built tool, and the results are
// checked with ffprobe and FFmpeg's framemd5 against the source.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/MediaService/MediaDesc.h"
#include "Platform/MediaService/MediaFrame.h"
#include "ShellRun.h"

namespace {

// NIMBO_SEARCH_BIN has to expand to a string literal, since it initialises a char array.
const char kTool[] = NIMBO_SEARCH_BIN;
// Holds braces, so commands put it in single quotes to keep the shell from touching them.
const char kStream[] = "{11111111-2222-4333-8444-555555555555}:0";
// Milliseconds since the Unix epoch. It must name the same instant as the --start text given to
// the recording in SetUpTestSuite, because the expected picture times and numeric search ranges
// are counted from it.
const std::int64_t kStart = 1704067200000;  // 2024-01-01T00:00:00Z

using Result = test::ShellResult;
using test::ReadText;

// Empty until SetUpTestSuite has made the folder. Shell hands it to RunShell, so it must be set
// before the first command runs, and TearDownTestSuite takes an empty value to mean that there is
// nothing to remove.
std::string g_dir;

// Runs `command` through the shell with its output captured.
Result Shell(const std::string& command) {
  return test::RunShell(command, g_dir);
}

// Builds command text and runs nothing. The program's path is quoted but `args` goes in as it is,
// so callers quote their own paths and may add shell syntax after it or put a variable such as TZ
// in front of it.
std::string Tool(const std::string& args) {
  return std::string("'") + kTool + "' " + args;
}

// Tests by opening the file for reading, so a path that exists but cannot be read counts as
// absent.
bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// The times are those ffprobe prints for the container, so two files can be compared without
// knowing their time bases.
struct MediaPacket {
  bool video = false;
  double pts = 0;  // seconds
  double dts = 0;
  long size = 0;
  bool key = false;
};

// The packets of `path` as ffprobe reads them, each stream in file order.
std::vector<MediaPacket> Probe(const std::string& path) {
  // The compact format prints one packet a line as key=value fields parted by '|', and p=0 drops
  // the section name in front. The exit code is not looked at: when ffprobe fails the result is
  // empty, so callers compare counts or assert that something came back.
  const Result r = Shell(
      "ffprobe -v error -show_entries "
      "packet=codec_type,pts_time,dts_time,size,flags -of compact=p=0 '" +
      path + "'");
  std::vector<MediaPacket> packets;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::map<std::string, std::string> f;
    std::istringstream fields(line);
    std::string kv;
    while (std::getline(fields, kv, '|')) {
      const auto eq = kv.find('=');
      // Splits at the first '=', so "pts_time=0.080000" is stored as 0.080000 under pts_time. A
      // piece without '=' is ignored.
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Drops lines that describe no packet and packets of other kinds, such as subtitles. Only()
    // relies on this when it takes whatever is not video to be audio.
    if (!f.count("size") ||
        (f["codec_type"] != "video" && f["codec_type"] != "audio")) {
      continue;
    }
    MediaPacket p;
    p.video = f["codec_type"] == "video";
    p.pts = std::atof(f["pts_time"].c_str());
    // ffprobe prints N/A where a container gives no decode time; the presentation time then stands
    // in, so that such a packet does not look as if it were decoded at zero.
    p.dts = f["dts_time"] == "N/A" ? p.pts : std::atof(f["dts_time"].c_str());
    p.size = std::atol(f["size"].c_str());
    // The flags come as a short string in which K marks a key frame, whatever other marks stand
    // beside it.
    p.key = f["flags"].find('K') != std::string::npos;
    packets.push_back(p);
  }
  return packets;
}

// Keeps the order of the input, so the result is still in file order, which for video is decode
// order. Passing false selects audio.
std::vector<MediaPacket> Only(const std::vector<MediaPacket>& all, bool video) {
  std::vector<MediaPacket> out;
  for (const MediaPacket& p : all) {
    if (p.video == video) out.push_back(p);
  }
  return out;
}

// The hash is taken over the decoded picture and not over the coded bytes, so equal values mean
// equal pictures even when the containers differ.
struct Picture {
  double pts;  // seconds
  std::string md5;
};

// The decoded pictures of `path` in the order the decoder gives them.
std::vector<Picture> Pictures(const std::string& path) {
  // One file name serves all calls: it is read back before the function returns, and -y lets the
  // next call overwrite it.
  const std::string out = g_dir + "/pictures.txt";
  // Passthrough keeps ffmpeg from repeating or dropping pictures to reach a constant rate, which
  // would spoil the counts and the order the tests compare. Only the first video stream is
  // decoded.
  Shell("ffmpeg -v error -y -i '" + path +
        "' -map 0:v:0 -fps_mode passthrough -f framemd5 '" + out + "'");
  std::vector<Picture> pictures;
  std::istringstream lines(ReadText(out));
  std::string line;
  double num = 1, den = 1;
  while (std::getline(lines, line)) {
    // The header line gives the time base that the later timestamps are counted in. With "#tb 0:
    // 1/12800" a timestamp of 512 becomes 512 * 1 / 12800 = 0.04 seconds.
    if (line.rfind("#tb 0:", 0) == 0) {
      std::sscanf(line.c_str(), "#tb 0: %lf/%lf", &num, &den);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string v;
    while (std::getline(fields, v, ',')) f.push_back(v);
    // A data line holds stream, decode time, presentation time, duration, size and hash. Anything
    // shorter is passed over, which also makes the use of f[2] below valid.
    if (f.size() < 6) continue;
    std::string md5 = f.back();
    // The columns are padded with blanks after the commas; without this step the hash would carry
    // the padding into comparisons.
    md5.erase(0, md5.find_first_not_of(' '));
    pictures.push_back({std::atof(f[2].c_str()) * num / den, md5});
  }
  return pictures;
}

// The number right after the first `label` in `text` ("frames: 12" and
// "frames: " give 12); -1 when there is none.
long Count(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  const std::size_t start = at + label.size();
  std::size_t end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // A label with no digit right after it also gives -1, so a test that expects 0 fails when the
  // tool leaves the number out instead of printing 0. Signs are not read.
  if (end == start) return -1;
  return std::atol(text.substr(start, end - start).c_str());
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". `what` must not be empty,
// because the search would then stay at the same place for ever.
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// The view is parsed from `bytes` and is kept beside it so that both live equally long. Moving a
// Frame hands over the vector's buffer unchanged, while copying one gives the copy a buffer of its
// own that the view was not parsed from.
struct Frame {
  Nimbo::FrameView view;
  std::vector<std::uint8_t> bytes;
};

// The frames of a --frames file, each checked by the frame reader.
std::vector<Frame> ReadFrames(const std::string& path) {
  const std::string data = ReadText(path);
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at < data.size()) {
    Frame f;
    // The length of a frame is known only after parsing, so the parser is first given all that is
    // left of the file. This copies the rest of the file once for each frame, which is acceptable
    // for the small files made here.
    f.bytes.assign(data.begin() + static_cast<long>(at), data.end());
    if (Nimbo::ParseFrame(f.bytes.data(), f.bytes.size(), &f.view) !=
        Nimbo::FrameStatus::kOk) {
      ADD_FAILURE() << path << ": bad frame at " << at;
      // Without a valid frame there is no size to step over, so the start of the next one is
      // unknown. The frames read so far are still returned, and the recorded failure marks the
      // test as failed.
      break;
    }
    // Cuts the buffer to this one frame and parses it again, so that the view belongs to the
    // trimmed bytes. Later code relies on bytes.size() being the size of the frame, both to step
    // forward here and to compare two runs.
    f.bytes.resize(static_cast<std::size_t>(f.view.frameSize));
    Nimbo::ParseFrame(f.bytes.data(), f.bytes.size(), &f.view);
    at += f.bytes.size();
    frames.push_back(std::move(f));
  }
  return frames;
}

// Reads the descriptor as that of a video frame without checking the media type, so callers must
// have ruled out other frames first.
bool IsKeyFrame(const Frame& f) {
  Nimbo::VideoEncDesc d;
  Nimbo::DecodeFrom(f.view.descriptor, 48, d);
  return d.keyFrame != 0;
}

// The media and its recording are made once and shared by all the tests through static members.
// Tests that make recordings of their own use other store files, so store_ keeps the content the
// expected counts are based on, and new tests must leave it unchanged too.
class ToolTest : public ::testing::Test {
 protected:
  // Each step needs the ones before it: the folder before any Shell call, the programs before the
  // media, the media before the recording. A missing precondition is written to skip_ and ends the
  // setup early; SetUp then turns it into a skip of each test rather than a failure.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/nimbo-tool-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    if (mkdtemp(pattern) == nullptr) {
      skip_ = "no temporary directory";
      return;
    }
    g_dir = pattern;
    if (Shell("ffmpeg -version").code != 0 ||
        Shell("ffprobe -version").code != 0) {
      skip_ = "the ffmpeg and ffprobe programs are not installed";
      return;
    }
    // H.264 with B-frames from libx264's defaults, else MPEG-4 Part 2 with
    // B-frames; AAC; a key frame every second.
    // NIMBO_TOOL_TEST_ENCODER=mpeg4 tries the other one.
    const char* forced = std::getenv("NIMBO_TOOL_TEST_ENCODER");
    // Any forced value other than libx264 selects MPEG-4. Unset or libx264 still depends on ffmpeg
    // listing that encoder, so asking for libx264 where it is absent falls back to MPEG-4 without
    // a message.
    x264_ = (forced == nullptr || std::string(forced) == "libx264") &&
            Shell("ffmpeg -hide_banner -encoders | grep -q libx264").code == 0;
    // With scenecut=0 the encoder adds no key frames of its own at scene changes, so they stay at
    // the fixed distance set by -g. The tests choose their ranges and group counts by that
    // distance.
    const std::string video =
        x264_ ? "-c:v libx264 -preset veryfast -x264-params scenecut=0"
              : "-c:v mpeg4 -bf 2 -q:v 5";
    source_ = g_dir + "/source.mp4";
    // Four seconds at 25 pictures a second are 100 pictures, 40 ms apart, with a key frame at 0,
    // 1, 2 and 3 seconds. Many of the ranges and counts in the tests follow from these numbers, so
    // changing the rate, the length or -g means going through them again.
    const Result made = Shell(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
        "-i sine=frequency=440:sample_rate=48000 -t 4 -pix_fmt yuv420p -g 25 " +
        video + " -c:a aac -b:a 96k -ac 2 '" + source_ + "'");
    if (made.code != 0) {
      skip_ = "ffmpeg could not make the test media: " + made.err;
      return;
    }
    packets_ = Probe(source_);
    // The start time that ffprobe gives in seconds, rounded to milliseconds. StoreMs subtracts it,
    // so that the start of the file falls on kStart even where the container does not begin at
    // zero.
    originMs_ = std::llround(
        std::atof(Shell("ffprobe -v error -show_entries format=start_time -of "
                        "csv=p=0 '" +
                        source_ + "'")
                      .out.c_str()) *
        1000);
    store_ = g_dir + "/store.db";
    // The outcome is kept and not checked here: SetUp asserts the exit code before each test, and
    // the tests read the printed counts from it.
    recorded_ =
        Shell(Tool("record '" + source_ + "' --db '" + store_ + "' --stream '" +
                   kStream + "' --start 2024-01-01T00:00:00Z"));
  }

  // NIMBO_TOOL_TEST_KEEP=1 keeps the files for a look after a failure.
  static void TearDownTestSuite() {
    // Without a folder there is nothing to delete, and the rm command below must not be built from
    // an empty name.
    if (g_dir.empty()) return;
    // Only the presence of the variable counts, so a value of 0 keeps the files as well.
    if (std::getenv("NIMBO_TOOL_TEST_KEEP") != nullptr) {
      std::fprintf(stderr, "test files kept in %s\n", g_dir.c_str());
      return;
    }
    Shell("rm -rf '" + g_dir + "'");
  }

  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can take
    // the media, the store and the recording as given.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(recorded_.code, 0) << recorded_.err;
  }

  // Turns a time in the source file into the time it has in the store. With an origin of 0, a
  // picture at 1.04 seconds is at kStart + 1040.
  static std::int64_t StoreMs(double seconds) {
    return kStart + std::llround(seconds * 1000) - originMs_;
  }

  // The source's pictures that a clip of [from, to) shows: from the one on
  // screen at `from` to the last one before `to`.
  static std::vector<Picture> Shown(std::int64_t from, std::int64_t to) {
    // Works in two passes: the first finds the latest picture starting at or before `from`, the
    // second collects from there up to but not including `to`. With an origin of 0, a range of
    // 1100 to 2500 ms starts with the picture at 1080 and ends with the one at 2480, which makes
    // 36. If no picture starts that early, `first` stays at the minimum and the result begins with
    // the source's first picture.
    const std::vector<Picture> all = Pictures(source_);
    std::int64_t first = INT64_MIN;
    for (const Picture& p : all) {
      if (StoreMs(p.pts) <= from) first = std::max(first, StoreMs(p.pts));
    }
    std::vector<Picture> out;
    for (const Picture& p : all) {
      if (StoreMs(p.pts) >= first && StoreMs(p.pts) < to) out.push_back(p);
    }
    return out;
  }

  // The clip shows the source's pictures of [from, to) in order; it may end
  // early by the B-frames before `to` that need a picture past it.
  static void ExpectShows(const std::string& clip, std::int64_t from,
                          std::int64_t to, std::size_t lead = 0) {
    // A failed ASSERT in this helper ends the helper only, and the calling test goes on. `lead` is
    // the number of pictures at the start of the clip that come before the wanted ones; they are
    // counted but not compared.
    const std::vector<Picture> want = Shown(from, to);
    const std::vector<Picture> have = Pictures(clip);
    // Up to three pictures may be missing at the end, so for 36 wanted pictures 33 to 36 pass. The
    // min keeps the unsigned subtraction from wrapping when fewer than three are wanted.
    ASSERT_GE(have.size(),
              lead + want.size() - std::min<std::size_t>(want.size(), 3))
        << clip;
    ASSERT_LE(have.size(), lead + want.size()) << clip;
    for (std::size_t i = lead; i < have.size(); ++i) {
      EXPECT_EQ(have[i].md5, want[i - lead].md5) << clip << " picture " << i;
    }
    if (lead == 0) {
      EXPECT_NEAR(have.front().pts, 0.0, 0.001) << clip;
    }
  }

  // Same count and sizes, and the same times (each relative to its track's
  // first decode time) within the store's millisecond.
  static void ExpectSamePackets(const std::vector<MediaPacket>& got,
                                const std::vector<MediaPacket>& want,
                                const char* what) {
    // The counts must match before the loop, which indexes both lists by the same number. The
    // check for an empty list keeps two files without packets from passing as equal.
    ASSERT_EQ(got.size(), want.size()) << what;
    ASSERT_FALSE(got.empty()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size, want[i].size) << what << " packet " << i;
      EXPECT_EQ(got[i].key, want[i].key) << what << " packet " << i;
      // Two times that are each rounded to a millisecond are off by up to half of one, so the
      // distance between them can be off by a whole one. The small extra term absorbs
      // floating-point error at that limit.
      const double tolerance = 0.001 + 1e-6;
      EXPECT_NEAR(got[i].dts - got[0].dts, want[i].dts - want[0].dts, tolerance)
          << what << " packet " << i;
      // Presentation times are measured from the first decode time too, not from the first
      // presentation time, so a change in the delay between decoding and showing is noticed.
      EXPECT_NEAR(got[i].pts - got[0].dts, want[i].pts - want[0].dts, tolerance)
          << what << " packet " << i;
    }
  }

  // Builds the command against the shared store; nothing runs until the text is passed to Shell,
  // often with redirections or job control added to it.
  static std::string Search(const std::string& args) {
    return Tool("search --db '" + store_ + "' " + args);
  }

  // Empty means that the tests can run; otherwise it holds the reason that SetUp reports.
  static std::string skip_;
  static bool x264_;
  static std::string source_;
  static std::string store_;
  // Both the video and the audio packets of the source in file order, the reference for the counts
  // and times expected of the tool.
  static std::vector<MediaPacket> packets_;
  static std::int64_t originMs_;
  static Result recorded_;
};

std::string ToolTest::skip_;
bool ToolTest::x264_ = false;
std::string ToolTest::source_;
std::string ToolTest::store_;
std::vector<MediaPacket> ToolTest::packets_;
std::int64_t ToolTest::originMs_ = 0;
Result ToolTest::recorded_;

// Guards the ground the other tests stand on. If the encoder made no B-frames, the checks of
// reordered pictures would still pass but would prove nothing about reordering.
TEST_F(ToolTest, SourceHasBFrames) {
  // Decode order differs from presentation order somewhere.
  bool reordered = false;
  for (const MediaPacket& p : Only(packets_, true)) {
    reordered = reordered || std::fabs(p.pts - p.dts) > 1e-6;
  }
  EXPECT_TRUE(reordered);
}

// The expected numbers come from ffprobe's reading of the source, so the tool's own counts are
// checked against an independent reader, first after recording, then in the listing and last after
// a full search.
TEST_F(ToolTest, RecordsEveryPacketAndListsTheStream) {
  const long video = static_cast<long>(Only(packets_, true).size());
  const long audio = static_cast<long>(Only(packets_, false).size());
  EXPECT_EQ(Count(recorded_.out, "records: "), video);
  EXPECT_EQ(Count(recorded_.out, ", audio "), audio);

  const Result streams = Shell(Tool("streams --db '" + store_ + "'"));
  ASSERT_EQ(streams.code, 0) << streams.err;
  EXPECT_NE(streams.out.find(kStream), std::string::npos) << streams.out;
  EXPECT_NE(streams.out.find("source.mp4"), std::string::npos);
  EXPECT_NE(streams.out.find("aac 48000 Hz 2 ch"), std::string::npos);
  // The blank in front keeps a longer number that ends in the same digits from matching, and the
  // newline requires the count to end its line.
  EXPECT_NE(streams.out.find(" " + std::to_string(video) + "\n"),
            std::string::npos)
      << streams.out;

  // Reading everything gives back every packet once.
  const Result all =
      Shell(Search("--from 2023-12-31T23:00:00Z --to 2024-01-01T01:00:00Z"));
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(Count(all.out, "(video "), video) << all.out;
  EXPECT_EQ(Count(all.out, ", audio "), audio);
  // The label ends in a blank, so it matches the count of end-of-stream frames and not the
  // separate "end of stream: result" text checked next.
  EXPECT_EQ(Count(all.out, "end of stream "), 1);
  EXPECT_NE(all.out.find("end of stream: result 0"), std::string::npos);
}

TEST_F(ToolTest, ExportShowsTheRangeAskedFor) {
  // Ranges that start between pictures, on a key frame, and just after
  // one; the lead-in from the key frame before is hidden by the edit list.
  const std::int64_t ranges[][2] = {
      {kStart + 1100, kStart + 2500},
      {kStart + 2000, kStart + 3000},
      {kStart + 1041, kStart + 1700},
  };
  for (const auto& range : ranges) {
    const std::int64_t from = range[0], to = range[1];
    // The ranges share one clip name, so each later export has to replace the earlier file; that
    // is why the command carries --force.
    const std::string clip = g_dir + "/range.mp4";
    const Result r =
        Shell(Search("--from " + std::to_string(from) + " --to " +
                     std::to_string(to) + " --force --export '" + clip + "'"));
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectShows(clip, from, to);
    const double duration = std::atof(
        Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
              clip + "'")
            .out.c_str());
    // One picture lasts 40 ms and the store keeps whole milliseconds, so the length may differ by
    // 41 ms.
    EXPECT_NEAR(duration, (to - from) / 1000.0, 0.041) << from;
    // Audio covers the same span.
    const std::vector<MediaPacket> audio = Only(Probe(clip), false);
    ASSERT_FALSE(audio.empty());
    // The first audio packet has to start at or before zero, or the clip would open with silence.
    // An AAC packet at 48 kHz holds 1024 samples, about 21 ms, so the last one starts within 25 ms
    // of the end.
    EXPECT_LE(audio.front().pts, 0.0);
    EXPECT_NEAR(audio.back().pts, (to - from) / 1000.0, 0.025);
  }
}

TEST_F(ToolTest, MatroskaAndTransportStreamExportsPlay) {
  // Starts on a key frame, so there is no lead-in to hide. The clips can therefore be compared
  // picture by picture, although the MP4 file alone would hide a lead-in by an edit list.
  const std::string range = "--from " + std::to_string(kStart + 1000) +
                            " --to " + std::to_string(kStart + 2500);
  const std::string mp4 = g_dir + "/same.mp4";
  ASSERT_EQ(Shell(Search(range + " --export '" + mp4 + "'")).code, 0);
  std::vector<std::string> reference;
  for (const Picture& p : Pictures(mp4)) reference.push_back(p.md5);
  ASSERT_FALSE(reference.empty());
  for (const char* ext : {"mkv", "ts"}) {
    const std::string clip = g_dir + "/clip." + ext;
    const Result r = Shell(Search(range + " --export '" + clip + "'"));
    ASSERT_EQ(r.code, 0) << ext << ": " << r.err;
    // Decodes the whole clip and throws the output away. With -v error only complaints are
    // printed, so an empty error text means that FFmpeg found nothing to object to.
    const Result check = Shell("ffmpeg -v error -i '" + clip + "' -f null -");
    EXPECT_EQ(check.code, 0) << ext;
    EXPECT_EQ(check.err, "") << ext;
    EXPECT_EQ(Only(Probe(clip), false).size(), Only(Probe(mp4), false).size())
        << ext;
    std::vector<std::string> have;
    for (const Picture& p : Pictures(clip)) have.push_back(p.md5);
    EXPECT_EQ(have, reference) << ext;
  }
}

// The whole recording exported keeps every audio packet: the one before
// the first picture is the AAC encoder's priming, which the decoder needs;
// it lies before the clip's zero time, as in the source (hidden by the MP4
// edit list; Matroska and MPEG-TS play it as lead-in). Forward reads that
// stream into the muxer or go to a frames file first, and backward reads.
TEST_F(ToolTest, WholeRecordingExportKeepsTheAudioPriming) {
  const std::vector<MediaPacket> sourceAudio = Only(packets_, false);
  // Takes the smallest presentation time, since packets come in decode order and the first one in
  // the file need not be shown first. Without video it returns the large starting value.
  auto firstPicture = [](const std::vector<MediaPacket>& packets) {
    double first = 1e9;
    for (const MediaPacket& p : Only(packets, true)) {
      first = std::min(first, p.pts);
    }
    return first;
  };
  ASSERT_FALSE(sourceAudio.empty());
  const double sourceLead = sourceAudio.front().pts - firstPicture(packets_);
  // If the encoder wrote no packet ahead of the first picture, the test would have nothing to
  // prove, so it stops here. One AAC packet at 48 kHz puts the lead at about -0.021 seconds.
  ASSERT_LT(sourceLead, 0.0) << "the source's audio has no priming packet";
  const std::string reads[] = {
      // Within 10 s of the recording's start: streamed into the muxer.
      "--from " + std::to_string(kStart - 1000) + " --to " +
          std::to_string(kStart + 10000),
      // An hour before: the frames go to a frames file first.
      "--from 2023-12-31T23:00:00Z --to 2024-01-01T01:00:00Z",
      "--backward --from 2024-01-01T01:00:00Z --to 2023-12-31T23:00:00Z",
  };
  for (const std::string& read : reads) {
    for (const char* ext : {"mp4", "mkv", "ts"}) {
      SCOPED_TRACE(read + " to ." + ext);
      const std::string clip = g_dir + "/whole." + ext;
      const Result r = Shell(Search(read + " --force --export '" + clip + "'"));
      ASSERT_EQ(r.code, 0) << r.err;
      // Checks the tool's own report as well: all the audio packets written and none left out. The
      // packets in the file are counted separately below.
      EXPECT_NE(r.out.find("audio frames " +
                           std::to_string(sourceAudio.size()) + ", left out 0"),
                std::string::npos)
          << r.out;
      const std::vector<MediaPacket> packets = Probe(clip);
      const std::vector<MediaPacket> audio = Only(packets, false);
      ASSERT_EQ(audio.size(), sourceAudio.size());
      // Where the audio starts against the first picture, within the
      // store's millisecond.
      EXPECT_NEAR(audio.front().pts - firstPicture(packets), sourceLead, 0.002);
      // MPEG-TS carries AAC with ADTS headers, the others as the source.
      if (std::string(ext) != "ts") {
        ExpectSamePackets(audio, sourceAudio, "audio");
      }
    }
  }
}

TEST_F(ToolTest, BackwardReadComesInKeyFrameGroupsAndExportsTheSameClip) {
  // A backward search names the later time first, so `late` is passed as --from and `early` as
  // --to. The range touches the key-frame groups that start at 1000 and 2000 ms.
  const std::int64_t early = kStart + 1100, late = kStart + 2500;
  const std::string forward = g_dir + "/forward.mp4";
  const std::string backward = g_dir + "/backward.mp4";
  const std::string frames = g_dir + "/backward.bin";
  ASSERT_EQ(Shell(Search("--from " + std::to_string(early) + " --to " +
                         std::to_string(late) + " --export '" + forward + "'"))
                .code,
            0);
  const Result r =
      Shell(Search("--backward --from " + std::to_string(late) + " --to " +
                   std::to_string(early) + " --export '" + backward +
                   "' --frames '" + frames + "'"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("search: backward"), std::string::npos);
  // The clip of a backward read must be back in forward order, with the same packet times as the
  // forward export, even though the frames arrived group by group.
  ExpectSamePackets(Only(Probe(backward), true), Only(Probe(forward), true),
                    "video");
  ExpectSamePackets(Only(Probe(backward), false), Only(Probe(forward), false),
                    "audio");

  const std::vector<Frame> got = ReadFrames(frames);
  ASSERT_FALSE(got.empty());
  const Frame& eos = got.back();
  EXPECT_TRUE(eos.view.endOfStream);
  // The closing frame is stamped one millisecond beyond the end of the range in reading direction:
  // for a range that ends at kStart + 1100 it is kStart + 1099.
  EXPECT_EQ(eos.view.timestamp, early - 1);
  std::vector<std::int64_t> keys;
  std::int64_t previous = INT64_MIN;
  // Stops before the last frame, which is the end of stream checked above.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    const Frame& f = got[i];
    EXPECT_EQ(f.view.direction, Nimbo::kFrameBackward);
    EXPECT_FALSE(f.view.endOfStream);
    if (f.view.mediaType != Nimbo::kFrameVideo) continue;
    // A key frame opens a new group and may lie earlier than the frame before it, so the rising
    // order is asked only of the frames that follow it. For this range the key frames come as 2000
    // and then 1000 ms.
    if (IsKeyFrame(f)) {
      keys.push_back(f.view.timestamp);
    } else {
      EXPECT_GT(f.view.timestamp, previous) << "ascending within a group";
    }
    previous = f.view.timestamp;
  }
  // With fewer than two groups the loop below would compare nothing and pass.
  ASSERT_GE(keys.size(), 2u);
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LT(keys[i], keys[i - 1]) << "groups come latest first";
  }
}

TEST_F(ToolTest, KeyFrameSearchGivesOnlyKeyFrames) {
  const std::string frames = g_dir + "/keys.bin";
  const Result r = Shell(
      Search("--key-frames --from " + std::to_string(kStart) + " --to " +
             std::to_string(kStart + 10000) + " --frames '" + frames + "'"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("key frames only"), std::string::npos);
  long keys = 0;
  // Four seconds with a key frame a second give four. The search range runs well past the end of
  // the recording, so all of them have to come back.
  for (const MediaPacket& p : Only(packets_, true)) keys += p.key ? 1 : 0;
  long video = 0;
  for (const Frame& f : ReadFrames(frames)) {
    // The end-of-stream frame is left out whatever its media type, since it carries no picture.
    if (f.view.mediaType != Nimbo::kFrameVideo || f.view.endOfStream) continue;
    ++video;
    EXPECT_TRUE(IsKeyFrame(f)) << f.view.timestamp;
  }
  EXPECT_EQ(video, keys);
  EXPECT_EQ(Count(r.out, "key frames: "), keys);
}

TEST_F(ToolTest, SlowReceiverAnswersBusyAndLosesNoFrame) {
  const std::string range = "--from " + std::to_string(kStart + 500) +
                            " --to " + std::to_string(kStart + 2500);
  const std::string fast = g_dir + "/fast.bin", slow = g_dir + "/slow.bin";
  const Result a = Shell(Search(range + " --frames '" + fast + "'"));
  ASSERT_EQ(a.code, 0) << a.err;
  // The quick run must see no flow control at all; that makes it a fair reference for the slow
  // one, whose small queue and delayed writer are meant to force it.
  EXPECT_EQ(Count(a.out, "flow control: "), 0);
  const Result b = Shell(
      Search(range + " --queue 3 --writer-delay 2 --frames '" + slow + "'"));
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_GT(Count(b.out, "flow control: "), 10) << b.out;
  EXPECT_GT(Count(b.out, "busy answers, "), 0);

  // Frame for frame the same, but for the client session id in the
  // extension, which each run draws anew.
  const std::vector<Frame> x = ReadFrames(fast), y = ReadFrames(slow);
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Compares the header and the payload and stops there, as the extension that follows differs
    // between runs.
    const std::size_t head =
        Nimbo::FrameLayout::kHeaderSize + x[i].view.payloadLength;
    // std::equal reads as many bytes from the second frame as from the first, so equal sizes must
    // be established before it is called.
    ASSERT_EQ(x[i].bytes.size(), y[i].bytes.size()) << i;
    EXPECT_TRUE(std::equal(x[i].bytes.begin(), x[i].bytes.begin() + head,
                           y[i].bytes.begin()))
        << "frame " << i;
  }
}

TEST_F(ToolTest, RecordsDataStreams) {
  const std::string subs = g_dir + "/subs.srt";
  std::ofstream(subs) << "1\n00:00:00,500 --> 00:00:01,000\none\n\n"
                         "2\n00:00:01,500 --> 00:00:02,000\ntwo\n\n"
                         "3\n00:00:02,500 --> 00:00:03,000\nthree\n";
  const std::string withSubs = g_dir + "/subs.mp4";
  // Copies the video and audio unchanged and adds the subtitles as a third stream, which the tool
  // records as data.
  ASSERT_EQ(Shell("ffmpeg -v error -y -i '" + source_ + "' -i '" + subs +
                  "' -map 0 -map 1 -c copy -c:s mov_text '" + withSubs + "'")
                .code,
            0);
  const std::string listing =
      Shell(
          "ffprobe -v error -select_streams s -show_entries packet=size "
          "-of csv=p=0 '" +
          withSubs + "'")
          .out;
  // ffprobe prints one line a packet, so the newlines give the count. The expected number is taken
  // from the file and not from the three cues, because the container may hold more packets than
  // cues.
  const long subtitles =
      static_cast<long>(std::count(listing.begin(), listing.end(), '\n'));
  ASSERT_GE(subtitles, 3);
  const std::string other = g_dir + "/subs.db";
  const Result a = Shell(Tool("record '" + withSubs + "' --db '" + other +
                              "' --start 2024-01-01T00:00:00Z"));
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(Count(a.out, ", data "), subtitles);
  const Result s = Shell(Tool("search --db '" + other +
                              "' --from 2024-01-01T00:00:00Z --to "
                              "2024-01-01T00:00:10Z"));
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(Count(s.out, ", data "), subtitles);
}

TEST_F(ToolTest, RecordsTransportStreamAndMatroskaInputs) {
  // MPEG-4 Part 2 needs its configuration in the stream of an MPEG-TS file.
  // Matroska gives the first frames of a stream with B-frames no decode
  // time.
  const std::string inputs[][2] = {
      {"source.ts", x264_ ? "" : "-bsf:v dump_extra"},
      {"source.mkv", ""},
  };
  const long video = static_cast<long>(Only(packets_, true).size());
  for (const auto& input : inputs) {
    const std::string path = g_dir + "/" + input[0];
    const std::string db = path + ".db";
    // Copying the streams changes the container but not the coded pictures, so the hashes of the
    // original source still serve as the reference.
    ASSERT_EQ(Shell("ffmpeg -v error -y -i '" + source_ + "' -c copy " +
                    input[1] + " '" + path + "'")
                  .code,
              0);
    const Result r = Shell(Tool("record '" + path + "' --db '" + db +
                                "' --start 2024-01-01T00:00:00Z"));
    ASSERT_EQ(r.code, 0) << input[0] << ": " << r.err;
    EXPECT_EQ(Count(r.out, "entries: video "), video) << input[0];

    const std::string clip = path + ".mp4";
    const Result e = Shell(Tool("search --db '" + db +
                                "' --from 2024-01-01T00:00:01Z --to "
                                "2024-01-01T00:00:02Z --export '" +
                                clip + "'"));
    ASSERT_EQ(e.code, 0) << input[0] << ": " << e.err;
    const Result check = Shell("ffmpeg -v error -i '" + clip + "' -f null -");
    EXPECT_EQ(check.code, 0) << input[0];
    EXPECT_EQ(check.err, "") << input[0];
    // A key frame a second: the clip starts at one and runs a second on.
    const std::vector<MediaPacket> got = Probe(clip);
    // One second holds 25 pictures, less up to three B-frames at the cut. Audio comes to 48000 /
    // 1024, nearly 47 packets a second, and 45 leaves room at both ends.
    EXPECT_GE(Only(got, true).size(), 22u) << input[0];
    EXPECT_GE(Only(got, false).size(), 45u) << input[0];
    std::vector<std::string> pictures;
    for (const Picture& p : Pictures(clip)) pictures.push_back(p.md5);
    std::vector<std::string> source;
    for (const Picture& p : Pictures(source_)) source.push_back(p.md5);
    // The source's pictures, in order; a cut through B-frames at the end
    // may leave out some before the last.
    std::size_t matched = 0;
    // Walks through the source once and moves on in the clip at each match, so `matched` reaches
    // the clip's length only if its pictures appear in the source in the same order, gaps allowed.
    // For a source A B C D, the clip B D gives 2, while D B stops at 1.
    for (std::size_t k = 0; k < source.size() && matched < pictures.size();
         ++k) {
      if (source[k] == pictures[matched]) ++matched;
    }
    // A clip with no pictures would trivially match, so a minimum is asked for as well.
    EXPECT_GE(pictures.size(), 20u) << input[0];
    EXPECT_EQ(matched, pictures.size()) << input[0];
  }
}

TEST_F(ToolTest, InterruptedSearchEndsAndLeavesNoOutput) {
  // A slow receiver makes the read take many seconds; Ctrl-C stops the
  // service, the read ends without its end-of-stream frame, and neither
  // output appears.
  const std::string frames = g_dir + "/cut.bin", clip = g_dir + "/cut.mp4";
  const auto start = std::chrono::steady_clock::now();
  const Result r = Shell(Search("--from " + std::to_string(kStart - 1000) +
                                " --to " + std::to_string(kStart + 10000) +
                                " --queue 1 --writer-delay 50 --frames '" +
                                frames + "' --export '" + clip + "'") +
                         " & pid=$!; sleep 1; kill -INT $pid; wait $pid");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  // 130 is 128 plus 2, the number of SIGINT. `wait` passes the tool's exit code on as that of the
  // shell. A shell without job control starts background commands with SIGINT ignored, so the tool
  // must set its own handler to be stopped this way.
  EXPECT_EQ(r.code, 130) << r.out << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("end of stream: none"), std::string::npos) << r.out;
  // The bound is well below the time the full read would take, so staying under it shows that the
  // read was cut short and not finished.
  EXPECT_LT(seconds, 8.0);
  EXPECT_FALSE(FileExists(frames));
  EXPECT_FALSE(FileExists(clip));
  // Temporary files carry "part-" in their names. grep exits with 1 when it counts none, so the
  // printed number is compared and not the exit code.
  EXPECT_EQ(Shell("ls '" + g_dir + "' | grep -c part-").out, "0\n");
}

// Each video codec with each kind of audio, exported to each container:
// either a clip that ffprobe counts as the tool wrote it and FFmpeg decodes
// without a word, or a refusal before the read.
TEST_F(ToolTest, ExportsEveryCodecOrRefusesBeforeTheRead) {
  struct Video {
    const char* name;
    const char* encoder;
    const char* options;
  };
  const Video videos[] = {
      {"h264", "libx264", "-preset veryfast"},
      {"hevc", "libx265", "-preset veryfast -x265-params log-level=error"},
      {"mpeg4", "mpeg4", "-bf 2 -q:v 5"},
  };
  struct Audio {
    const char* name;
    const char* encode;
    const char* container;  // of the source
    bool mp4, mkv, ts;      // which clips can hold it
  };
  const Audio audios[] = {
      {"aac", "-c:a aac -b:a 64k", "mp4", true, true, true},
      {"aac", "-c:a aac -b:a 64k", "ts", true, true, true},
      {"pcm_s16le", "-c:a pcm_s16le", "mkv", false, true, false},
      {"pcm_mulaw", "-c:a pcm_mulaw -ar 8000 -ac 1", "mkv", false, true, false},
  };
  for (const Video& v : videos) {
    // Matches the encoder's name as a whole word and leaves out codecs that this ffmpeg cannot
    // make, so the combinations tested depend on the machine.
    if (Shell(std::string("ffmpeg -hide_banner -encoders | grep -qw ") +
              v.encoder)
            .code != 0) {
      continue;
    }
    for (const Audio& a : audios) {
      const std::string what =
          std::string(v.name) + "+" + a.name + " from ." + a.container;
      // The container is part of the name because AAC appears twice in the table, once from MP4
      // and once from MPEG-TS; the stores and clips are named after it too.
      const std::string source =
          g_dir + "/m-" + v.name + "-" + a.name + "." + a.container;
      const std::string bsf =
          std::string(a.container) == "ts" && std::string(v.name) == "mpeg4"
              ? " -bsf:v dump_extra"
              : "";
      // 1.6 seconds make 40 pictures with a key frame every 12, that is every 0.48 seconds. The
      // export below starts at 0.3, so it begins between two key frames and needs the lead-in
      // handling for each codec.
      ASSERT_EQ(Shell("ffmpeg -v error -y -f lavfi -i "
                      "testsrc2=size=160x120:rate=25 -f lavfi -i "
                      "sine=frequency=440:sample_rate=48000 -t 1.6 -pix_fmt "
                      "yuv420p -g 12 -c:v " +
                      std::string(v.encoder) + " " + v.options + bsf + " " +
                      a.encode + " '" + source + "'")
                    .code,
                0)
          << what;
      const std::string db = source + ".db";
      const Result rec = Shell(Tool("record '" + source + "' --db '" + db +
                                    "' --start 2024-01-01T00:00:00Z"));
      ASSERT_EQ(rec.code, 0) << what << ": " << rec.err;
      for (const char* ext : {"mp4", "mkv", "ts"}) {
        const bool holds = std::string(ext) == "mp4"   ? a.mp4
                           : std::string(ext) == "mkv" ? a.mkv
                                                       : a.ts;
        const std::string clip = source + "-clip." + ext;
        const Result r = Shell(Tool("search --db '" + db +
                                    "' --from 2024-01-01T00:00:00.300Z --to "
                                    "2024-01-01T00:00:01.300Z --export '" +
                                    clip + "'"));
        const std::string at = what + " to ." + ext;
        // A refusal has to come before any search output, so standard output must be empty, and it
        // must leave no clip behind.
        if (!holds) {
          EXPECT_EQ(r.code, 1) << at;
          EXPECT_NE(r.err.find("cannot hold"), std::string::npos)
              << at << r.err;
          EXPECT_EQ(r.out, "") << at << ": refused after the read";
          EXPECT_FALSE(FileExists(clip)) << at;
          continue;
        }
        ASSERT_EQ(r.code, 0) << at << ": " << r.err;
        // MPEG-TS lists its program's streams again after a blank line.
        Result streams = Shell(
            "ffprobe -v error -count_packets -show_entries "
            "stream=codec_name,nb_read_packets -of csv=p=0 '" +
            clip + "'");
        const std::size_t again = streams.out.find("\n\n");
        // Keeps the text up to and including the newline that ends the first listing, so one line
        // a stream is left, as with the other containers.
        if (again != std::string::npos) streams.out.resize(again + 1);
        // Expects the video stream first and the audio second, each with the number of frames the
        // tool says it wrote. A packet lost or doubled by the muxer shows up as a difference here.
        EXPECT_EQ(streams.out,
                  std::string(v.name) + "," +
                      std::to_string(Count(r.out, "video frames ")) + "\n" +
                      a.name + "," +
                      std::to_string(Count(r.out, "audio frames ")) + "\n")
            << at << "\n"
            << r.out;
        const Result check =
            Shell("ffmpeg -v error -i '" + clip + "' -f null -");
        EXPECT_EQ(check.code, 0) << at;
        EXPECT_EQ(check.err, "") << at;
      }
    }
  }
}

TEST_F(ToolTest, BehavesLikeTheToolsUsersKnow) {
  const Result version = Shell(Tool("--version"));
  EXPECT_EQ(version.code, 0);
  // rfind with position 0 can match at the very start only, so this is a test for a prefix.
  EXPECT_EQ(version.out.rfind("nimbo-search ", 0), 0u) << version.out;

  // A date alone: the whole day, from its midnight to its end.
  const std::string frames = g_dir + "/day.bin";
  const Result day = Shell(Search(
      "--from 2024-01-01 --to 2024-01-01 --frames '" + frames + "' --json"));
  ASSERT_EQ(day.code, 0) << day.err;
  EXPECT_NE(day.out.find("\"title\": \"forward 2024-01-01T00:00:00.000Z to "
                         "2024-01-01T23:59:59.999Z"),
            std::string::npos)
      << day.out;
  EXPECT_NE(day.out.find("\"endOfStreamResult\": 0"), std::string::npos);

  // An output that exists stays unless --force.
  const Result again = Shell(
      Search("--from 2024-01-01 --to 2024-01-01 --frames '" + frames + "'"));
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  // The refusal comes before the search: nothing has been printed when the existing file is
  // noticed.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(
      Shell(Search("--from 2024-01-01 --to 2024-01-01 --force --frames '" +
                   frames + "'"))
          .code,
      0);

  // The frames file as a table and as JSON, one entry a frame.
  const std::size_t count = ReadFrames(frames).size();
  const Result table = Shell(Tool("frames '" + frames + "'"));
  ASSERT_EQ(table.code, 0) << table.err;
  // One line a frame and one more for the heading. The last frame is the end of stream, whose row
  // starts with "end".
  EXPECT_EQ(Occurrences(table.out, "\n"), count + 1);
  EXPECT_NE(table.out.find("\nend "), std::string::npos);
  const Result json = Shell(Tool("frames '" + frames + "' --json"));
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(Occurrences(json.out, "\"type\": "), count);
  EXPECT_NE(json.out.find("\"result\": 0"), std::string::npos);

  // Local times carry their offset.
  const Result local =
      Shell("TZ=UTC-02 " + Tool("streams --local --db '" + store_ + "'"));
  ASSERT_EQ(local.code, 0) << local.err;
  // The sign in TZ is reversed by POSIX rules: UTC-02 is two hours ahead of UTC. The stored
  // 00:00:03.880Z is therefore shown as 02:00:03.880 with the offset +02:00.
  EXPECT_NE(local.out.find("2024-01-01T02:00:03.880+02:00"), std::string::npos)
      << local.out;

  // A killed run's temporary file goes once its process has; a live
  // process's stays.
  const std::string clip = g_dir + "/kept.mp4";
  // The inner shell prints its own process number and has ended by the time the name is used, so
  // the file looks like the leftover of a dead run.
  const std::string dead =
      clip + ".part-" + Shell("sh -c 'echo $$'").out.substr(0, 9);
  std::string deadName = dead;
  // The number was printed with a newline, which must not become part of the file name.
  deadName.erase(deadName.find_last_not_of("\n") + 1);
  // The test's own process number, which belongs to a running process while the tool looks at it.
  const std::string live = clip + ".part-" + std::to_string(getpid());
  std::ofstream(deadName) << "half";
  std::ofstream(live) << "half";
  ASSERT_EQ(
      Shell(Search("--from " + std::to_string(kStart + 1000) + " --to " +
                   std::to_string(kStart + 2000) + " --export '" + clip + "'"))
          .code,
      0);
  EXPECT_FALSE(FileExists(deadName));
  EXPECT_TRUE(FileExists(live));
  // The tool rightly left this file alone, so the test removes it; other tests count the "part-"
  // files in the shared folder and expect none.
  std::remove(live.c_str());

  // SIGTERM: 143.
  const Result term = Shell(Search("--from " + std::to_string(kStart - 1000) +
                                   " --to " + std::to_string(kStart + 10000) +
                                   " --queue 1 --writer-delay 50") +
                            " & pid=$!; sleep 1; kill -TERM $pid; wait $pid");
  // 128 plus 15, the number of SIGTERM, passed on by `wait` as in the interrupted search.
  EXPECT_EQ(term.code, 143) << term.err;
}

// One row of a table of runs that must fail. Two tests pass `args` through Tool, while the test of
// clashing outputs stores whole shell commands and runs them as they are.
struct BadRun {
  std::string args;
  int code;
  std::string mentions;  // in standard error
};

TEST_F(ToolTest, BadInputGivesAClearMessageAndLeavesNothingBehind) {
  const std::string text = g_dir + "/notes.mp4";
  std::ofstream(text) << "these are notes, not media\n";
  const std::string junk = g_dir + "/junk.db";
  std::ofstream(junk) << std::string(4096, 'x');
  // This store does not exist beforehand and is named by several recordings that must fail, so
  // finding it afterwards means that one of them left it behind.
  const std::string fresh = g_dir + "/fresh.db";
  const std::string clip = g_dir + "/never.mp4";
  const std::string frames = g_dir + "/never.bin";
  const std::string s = "'" + store_ + "'";
  // Exit code 2 stands for a command line that cannot be understood, 1 for a run that fails on its
  // files, its store or an empty result. Plain numbers are milliseconds since 1970, so the range 0
  // to 5 is valid but lies long before the recording.
  const BadRun cases[] = {
      {"", 2, "usage:"},
      {"play", 2, "usage:"},
      {"record --db " + s, 2, "usage: nimbo-search record"},
      {"search --db " + s + " --from 0", 2, "--to"},
      {"search --db " + s + " --from soon --to 5", 2, "'soon'"},
      {"search --db " + s + " --from 0 --to 5 --export clip.avi", 2,
       "clip.avi"},
      {"search --db " + s + " --from 0 --to 5 --stream camera", 2, "camera"},
      {"search --db " + s + " --from 0000-01-01T00:00+01:00 --to 5", 2,
       "0000-01-01"},
      {"search --db " + s + " --from 2024-02-30 --to 5", 2, "2024-02-30"},
      {"frames", 2, "usage: nimbo-search frames"},
      {"frames '" + g_dir + "/absent.bin'", 1, "absent.bin"},
      {"frames '" + text + "'", 1, "notes.mp4"},
      {"frames '" + g_dir + "'", 1, "directory"},
      {"record '" + g_dir + "/missing.mp4' --db '" + fresh + "'", 1,
       "missing.mp4"},
      {"record '" + text + "' --db '" + fresh + "'", 1, "notes.mp4"},
      {"record '" + g_dir + "' --db '" + fresh + "'", 1, "directory"},
      {"record '" + source_ + "' --db '" + junk + "'", 1, "junk.db"},
      // The recorded stream goes on only after what it holds.
      {"record '" + source_ + "' --db " + s + " --stream '" + kStream +
           "' --start 2024-01-01T00:00:01Z",
       1, "already holds records from 2024-01-01T00:00:00"},
      {"record '" + source_ + "' --db '" + g_dir + "/no/such/dir.db'", 1,
       "dir.db"},
      {"streams --db '" + junk + "'", 1, "junk.db"},
      {"streams --db '" + g_dir + "/absent.db'", 1, "absent.db"},
      {"search --db '" + junk + "' --from 0 --to 5", 1, "junk.db"},
      {"search --db '" + g_dir + "/absent.db' --from 0 --to 5", 1, "absent.db"},
      {"search --db " + s +
           " --from 0 --to 5 --stream {99999999-2222-4333-8444-555555555555}",
       1, "99999999"},
      // A range with nothing in it: no clip, no frames file.
      {"search --db " + s + " --from 0 --to 5 --export '" + clip +
           "' --frames '" + frames + "'",
       1, "never.mp4"},
      {"search --db " + s + " --from 0 --to 5 --frames '" + g_dir +
           "/no/such/dir.bin'",
       1, "dir.bin"},
  };
  // Read before the runs so that the comparison after them shows whether any command wrote to the
  // file it could not use as a store.
  const std::string junkBefore = ReadText(junk);
  for (const BadRun& c : cases) {
    const Result r = Shell(Tool(c.args));
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.args << "\n"
                                                         << r.err;
    // An assertion that stops the program would also give a failing run, so its text is ruled out
    // separately.
    EXPECT_EQ(r.err.find("Assertion"), std::string::npos) << c.args;
  }
  EXPECT_FALSE(FileExists(fresh)) << "a failed recording left a store";
  EXPECT_FALSE(FileExists(clip));
  EXPECT_FALSE(FileExists(frames));
  EXPECT_EQ(ReadText(junk), junkBefore) << "a bad store was changed";
  EXPECT_EQ(Shell("ls '" + g_dir + "' | grep -c part-").out, "0\n")
      << "temporary files left behind";
}

// The outputs' names are compared as files: another spelling of the store
// (or of its journal files) or of the other output is refused, --force or
// not, and the store still reads as it did.
TEST_F(ToolTest, OutputsNeverReplaceTheStoreOrEachOther) {
  const std::string before = ReadText(store_);
  // The link ends in .mp4 so that its extension is accepted as an export; what must be refused is
  // the file it leads to.
  const std::string link = g_dir + "/store-link.mp4";
  ASSERT_EQ(Shell("ln -sf '" + store_ + "' '" + link + "'").code, 0);
  // --force is part of all the cases, so a refusal here cannot come from the ordinary check for an
  // existing file.
  const std::string range =
      " --from 2024-01-01T00:00:01Z --to 2024-01-01T00:00:02Z --force ";
  const std::string d = "'" + g_dir + "'";
  // The second case goes up from the folder and back into it by name, which spells the same store
  // differently. The last two run inside the folder, so that relative and absolute spellings of
  // one output meet.
  const BadRun cases[] = {
      {Search(range + "--frames '" + store_ + "'"), 1, "is the store"},
      {Search(range + "--frames '" + g_dir + "/../" +
              g_dir.substr(g_dir.rfind('/') + 1) + "/store.db'"),
       1, "is the store"},
      {Search(range + "--frames '" + store_ + "-wal'"), 1, "-wal"},
      {Search(range + "--frames '" + store_ + "-journal'"), 1, "-journal"},
      {Search(range + "--export '" + link + "'"), 1, "is the store"},
      {"cd " + d + " && " + Search(range + "--frames x.mp4 --export ./x.mp4"),
       1, "name the same file"},
      {"cd " + d + " && " +
           Search(range + "--frames x.mp4 --export " + d + "/x.mp4"),
       1, "name the same file"},
  };
  for (const BadRun& c : cases) {
    const Result r = Shell(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.args << "\n"
                                                         << r.err;
  }
  // Compared as a plain condition, so that a failure does not print the store's binary content.
  EXPECT_TRUE(ReadText(store_) == before) << "the store was changed";
  EXPECT_FALSE(FileExists(g_dir + "/x.mp4"));
  EXPECT_FALSE(FileExists(store_ + "-journal"));
  const Result still =
      Shell(Search(range + "--frames '" + g_dir + "/after.bin'"));
  EXPECT_EQ(still.code, 0) << still.err;
  EXPECT_EQ(Shell("ls '" + g_dir + "' | grep -c part-").out, "0\n");
}

// A frames file whose only header claims a 4 GiB payload is truncated, and
// found so without the allocation: the tool runs within 1 GiB of address
// space (where it can start in that; sanitizer builds cannot).
TEST_F(ToolTest, FramesFileClaimingMoreThanItHoldsIsTruncated) {
  std::string header(Nimbo::FrameLayout::kHeaderSize, '\0');
  // These four bytes, all set, read as 4294967295 in either byte order. The rest of the header is
  // zero and no payload follows it.
  for (std::size_t i = 82; i < 86; ++i) header[i] = '\xff';
  const std::string path = g_dir + "/claims-more.bin";
  std::ofstream(path, std::ios::binary) << header;
  // ulimit -v counts in KiB, so 1048576 is 1 GiB.
  const std::string limit = "ulimit -v 1048576 && ";
  // Tries the limit on a harmless command first. Where the tool cannot even start under it, the
  // frames file is still checked, but without the limit.
  const bool limited = Shell(limit + Tool("--version")).code == 0;
  const Result r =
      Shell((limited ? limit : std::string()) + Tool("frames '" + path + "'"));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("truncated frame at byte 0"), std::string::npos)
      << r.err;
}

// File inputs: a file: URL is a file; a playlist or list that names other
// files or URLs is refused before anything is read from them; times past
// what the store's text form says are refused before anything is recorded.
TEST_F(ToolTest, RecordTakesFileUrlsAndRefusesPlaylistsAndTimesPastYear9999) {
  // source_ is an absolute path and brings its own leading slash, which completes the URL.
  const std::string url = "file://" + source_;
  const std::string viaUrl = g_dir + "/via-url.db";
  const Result r = Shell(Tool("record '" + url + "' --db '" + viaUrl + "'"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Count(r.out, "records: "),
            static_cast<long>(Only(packets_, true).size()));

  const std::string local = g_dir + "/local.m3u8";
  std::ofstream(local) << "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n"
                       << source_ << "\n#EXT-X-ENDLIST\n";
  const std::string remote = g_dir + "/remote.m3u8";
  std::ofstream(remote) << "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n"
                           "http://127.0.0.1:9/segment.ts\n#EXT-X-ENDLIST\n";
  const std::string list = g_dir + "/list.ffconcat";
  std::ofstream(list) << "ffconcat version 1.0\nfile '" << source_ << "'\n";
  const std::string fresh = g_dir + "/refused.db";
  // Closes the quote that each row opens before its input name, then names the store that must not
  // come into being.
  const std::string into = "' --db '" + fresh + "'";
  // The last two rows start two seconds before the end of the year 9999: one states a duration
  // that runs past it, the other leaves that to the four seconds of the source itself.
  const BadRun cases[] = {
      {"record '" + local + into, 1, "names other files or URLs"},
      {"record '" + remote + into, 1, "names other files or URLs"},
      {"record '" + list + into, 1, "names other files or URLs"},
      {"record '" + source_ + into + " --start 9223372036854775807", 2,
       "9223372036854775807"},
      {"record '" + source_ + into + " --start -9223372036854775808", 2,
       "-9223372036854775808"},
      {"record '" + source_ + into +
           " --start 9999-12-31T23:59:58Z --duration 10",
       1, "after the year 9999"},
      {"record '" + source_ + into + " --start 9999-12-31T23:59:58Z", 1,
       "after the year 9999"},
  };
  for (const BadRun& c : cases) {
    const Result bad = Shell(Tool(c.args));
    EXPECT_EQ(bad.code, c.code) << c.args << "\n" << bad.err;
    EXPECT_NE(bad.err.find(c.mentions), std::string::npos) << c.args << "\n"
                                                           << bad.err;
    // Checked after each run and not once at the end, so the message names the command that
    // created the store.
    EXPECT_FALSE(FileExists(fresh)) << c.args;
  }
}

// A stream that appears after the probe (a transport stream whose audio
// starts later, read from a pipe that cannot be searched ahead) is left out
// with a notice; the video goes on whole.
TEST_F(ToolTest, AStreamThatAppearsLaterIsLeftOutWithANotice) {
  // The first file has video alone and the second adds audio. Joined in this order, the audio
  // starts only after seven seconds of video.
  const std::string a = g_dir + "/video-only.ts", b = g_dir + "/with-audio.ts";
  const std::string pipe = g_dir + "/late.pipe";
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 ";
  ASSERT_EQ(
      Shell(make + "-t 7 -g 25 -pix_fmt yuv420p -c:v mpeg4 '" + a + "'").code,
      0);
  ASSERT_EQ(Shell(make +
                  "-f lavfi -i sine=sample_rate=48000 -t 2 -g 25 -pix_fmt "
                  "yuv420p -c:v mpeg4 -c:a aac '" +
                  b + "'")
                .code,
            0);
  ASSERT_EQ(Shell("rm -f '" + pipe + "' && mkfifo '" + pipe + "'").code, 0);
  // The writer runs in the background because opening a pipe blocks until the other end is opened
  // too; in the foreground it would wait for a reader that has not been started.
  const Result r =
      Shell("cat '" + a + "' '" + b + "' > '" + pipe + "' & " +
            Tool("record '" + pipe + "' --db '" + g_dir + "/late.db'"));
  ASSERT_EQ(r.code, 0) << r.err;
  // One notice for the stream, however many of its packets follow.
  EXPECT_EQ(Occurrences(r.err, "which appeared after the recording started"),
            1u)
      << r.err;
  EXPECT_NE(r.err.find("audio stream #1"), std::string::npos) << r.err;
  // Seven and two seconds at 25 pictures a second: 175 + 50 = 225 records, so no picture is lost
  // where the second file begins.
  EXPECT_EQ(Count(r.out, "records: "), 7 * 25 + 2 * 25) << r.out;
}

// Each output is on the disk before it takes its name, and its name once
// the folder is synced: the file is synced before the rename, the folder
// after it (as strace sees the calls).
TEST_F(ToolTest, OutputsAreSyncedAroundTheirRename) {
  // Tracing may be forbidden or strace missing, in containers for instance; a trial run on a
  // trivial command decides that before the real one.
  if (Shell("strace -f -o /dev/null true").code != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const std::string trace = g_dir + "/sync.trace";
  // LeakSanitizer cannot run under ptrace: off for this one run.
  const Result r = Shell(
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
      "strace -f -e trace=fsync,rename,renameat,renameat2 -o '" +
      trace + "' " +
      Search("--from 2024-01-01T00:00:01Z --to 2024-01-01T00:00:02Z --force "
             "--frames '" +
             g_dir + "/synced.bin' --export '" + g_dir + "/synced.mp4'"));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> calls;
  std::istringstream lines(ReadText(trace));
  std::string line;
  while (std::getline(lines, line)) {
    // The bracket makes this match the start of a call; when strace splits a call over two lines,
    // the resumed part has no "fsync(" and is not counted twice.
    if (line.find("fsync(") != std::string::npos) calls.push_back("fsync");
    // Renames are counted only when a temporary output name is involved, which leaves out other
    // renames the process may make.
    if (line.find("rename") != std::string::npos &&
        line.find(".part-") != std::string::npos) {
      calls.push_back("rename");
    }
  }
  std::size_t renames = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] != "rename") continue;
    ++renames;
    // Looks at the direct neighbours in the reduced list. Two outputs may give fsync, rename,
    // fsync, fsync, rename, fsync; a rename at either end of the list fails, since one neighbour
    // is then absent.
    EXPECT_TRUE(i > 0 && calls[i - 1] == "fsync") << "rename " << renames;
    EXPECT_TRUE(i + 1 < calls.size() && calls[i + 1] == "fsync")
        << "rename " << renames;
  }
  // One rename for the frames file and one for the clip. Without this count a run that renamed
  // nothing would pass the loop.
  EXPECT_EQ(renames, 2u) << ReadText(trace);
}

TEST_F(ToolTest, DemoRunsEveryStep) {
  const std::string dir = g_dir + "/demo";
  ASSERT_EQ(Shell("mkdir -p '" + dir + "'").code, 0);
  const Result r = Shell(Tool("demo --dir '" + dir + "'"));
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("search: forward"), std::string::npos);
  EXPECT_NE(r.out.find("search: backward"), std::string::npos);
  EXPECT_NE(r.out.find("exported: "), std::string::npos);
  // Four searches in the demo have to reach their end with result 0; the texts above show that
  // both directions are among them.
  EXPECT_EQ(Occurrences(r.out, "end of stream: result 0"), 4u);
  const Result check =
      Shell("ffmpeg -v error -i '" + dir + "/clip.mp4' -f null -");
  EXPECT_EQ(check.code, 0);
  EXPECT_EQ(check.err, "");
}

}  // namespace

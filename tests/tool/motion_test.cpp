// Motion analysis and search against known truth. Clips are made here by
// the ffmpeg program from a still, blocky random texture (so that a pan
// moves every cell): one box moving through known places at known times, a
// change of light, sensor noise, two boxes in different regions, a pan.
// Each is recorded with motion (RecordFile, as record --motion does) and
// searched through the search media service (SearchMotion); the events
// found are matched with the known ones: a match starts and ends within
// 400 ms of the truth, and over all cases precision and recall are at
// least 0.95. Then the motion entry's layout byte by byte, damaged entries,
// how events are merged, motion-scan, and the command line's bad input.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/MotionRecord.h"
#include "Nimbo/HostMedia/MotionScan.h"
#include "Nimbo/HostMedia/MotionSearch.h"
#include "Nimbo/HostMedia/Recorder.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Writer.h"
#include "ShellRun.h"

namespace {

using namespace Nimbo::HostMedia;

const char kTool[] = NIMBO_SEARCH_BIN;
constexpr std::int64_t kT0 = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr std::int64_t kSlackMs = 400;
const char kCamera[] = "{33333333-2222-4333-8444-555555555555}:0";

struct Span {
  double from;  // seconds into the clip
  double to;
};

struct Look {
  MotionRegion region;
  std::vector<Span> truth;
};

struct Scene {
  const char* name;
  // The filter graph after the still texture [bg] (1280x720); its output
  // is 640x360.
  std::string graph;
  double seconds;
  std::vector<Look> looks;
};

// A box of `size` pixels moving from (x0, y) at `from` s to (x1, y) at
// `to` s, shown only then; [in] to [out].
std::string Box(const char* in, const char* out, const char* colour, int size,
                int x0, int x1, int y, double from, double to) {
  char text[512];
  std::snprintf(text, sizeof text,
                "color=c=%s:s=%dx%d:r=25[b%s];[%s][b%s]overlay=x='%d+(t-%g)*%g'"
                ":y=%d:enable='between(t,%g,%g)'[%s]",
                colour, size, size, out, in, out, x0, from,
                (x1 - x0) / (to - from), y, from, to, out);
  return text;
}

const MotionRegion kWhole{0, 0, 1, 1};
const MotionRegion kTopLeft{0, 0, 0.5, 0.5};
const MotionRegion kBottomRight{0.5, 0.5, 0.5, 0.5};
const MotionRegion kRightHalf{0.5, 0, 0.5, 1};

std::vector<Scene> Scenes() {
  const std::string still = "[0:v]crop=640:360:0:0,fps=25[bg];";
  return {
      // Box from x 0 to 300: in the right half (its edge past 320, the
      // centre of cell 16 at 330 covered) from 5.7 s.
      {"one object",
       still + Box("bg", "v", "white", 60, 0, 300, 150, 3, 6),
       9,
       {{kWhole, {{3, 6}}}, {kRightHalf, {{5.7, 6}}}}},
      {"light",
       still + "[bg]eq=brightness='if(gte(t,3),0.12,0)+if(between(t,5,7),(t-5)*"
               "0.05,if(gt(t,7),0.1,0))':eval=frame[v]",
       9,
       {{kWhole, {}}}},
      {"noise",
       still + "[bg]noise=alls=30:allf=t[n];" +
           Box("n", "v", "black", 60, 100, 500, 200, 4, 7),
       9,
       {{kWhole, {{4, 7}}}}},
      {"two objects",
       still + Box("bg", "a", "white", 50, 20, 220, 40, 1.5, 4) + ";" +
           Box("a", "v", "black", 50, 360, 560, 250, 6.5, 9),
       10,
       {{kWhole, {{1.5, 4}, {6.5, 9}}},
        {kTopLeft, {{1.5, 4}}},
        {kBottomRight, {{6.5, 9}}}}},
  };
}

class MotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nimbo-motion-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the ffmpeg program is not installed";
    }
    // 20-pixel blocks of random grey: texture everywhere.
    ASSERT_EQ(Run("ffmpeg -v error -y -f lavfi -i "
                  "color=c=gray:s=64x36,noise=alls=100:all_seed=7,"
                  "scale=1280:720:flags=neighbor -frames:v 1 '" +
                  dir_ + "/bg.png'")
                  .code,
              0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  test::ShellResult Run(const std::string& command) {
    return test::RunShell(command, dir_, test::ErrorOutput::kMerged);
  }

  // The clip of `graph` over the still, `seconds` long, H.264.
  std::string Make(const std::string& name, const std::string& graph,
                   double seconds) {
    const std::string path = dir_ + "/" + name + ".mp4";
    const test::ShellResult r =
        Run("ffmpeg -v error -y -loop 1 -framerate 25 -i '" + dir_ +
            "/bg.png' -filter_complex \"" + graph + "\" -map '[v]' -t " +
            std::to_string(seconds) +
            " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p '" + path +
            "'");
    EXPECT_EQ(r.code, 0) << r.out;
    return path;
  }

  // Records `clip` with motion into `store` as kCamera at `start`.
  void Record(const std::string& clip, const std::string& store,
              bool motion = true, std::int64_t start = kT0) {
    RecordRequest request;
    request.input = clip;
    request.db = store;
    request.hasStream = true;
    ASSERT_TRUE(ParseStreamId(kCamera, &request.stream));
    request.hasStart = true;
    request.start = start;
    request.motion = motion;
    request.notice = [](const std::string&) {};
    RecordOutcome outcome;
    std::string error;
    ASSERT_TRUE(RecordFile(request, &outcome, &error)) << error;
  }

  std::vector<MotionEvent> Search(const std::string& store,
                                  const MotionRegion& region,
                                  MotionSearchStats* stats = nullptr) {
    MotionQuery q;
    q.from = kT0 - 1000;
    q.to = kT0 + 3600000;
    q.region = region;
    std::vector<MotionEvent> events;
    MotionSearchStats s;
    std::string error;
    Nimbo::StreamId camera;
    ParseStreamId(kCamera, &camera);
    EXPECT_TRUE(SearchMotion(
        store, camera, q,
        [&events](const MotionEvent& e) { events.push_back(e); }, nullptr, &s,
        &error))
        << error;
    if (stats != nullptr) *stats = s;
    return events;
  }

  std::string dir_;
};

// Whether `e` is `truth`, within the slack.
bool Matches(const MotionEvent& e, const Span& truth) {
  const std::int64_t from = kT0 + static_cast<std::int64_t>(truth.from * 1000);
  const std::int64_t to = kT0 + static_cast<std::int64_t>(truth.to * 1000);
  return std::llabs(e.start - from) <= kSlackMs &&
         std::llabs(e.end - to) <= kSlackMs;
}

std::string Describe(const std::vector<MotionEvent>& events) {
  std::string t;
  for (const MotionEvent& e : events) {
    t += " [" + std::to_string((e.start - kT0) / 1000.0) + ", " +
         std::to_string((e.end - kT0) / 1000.0) + "]";
  }
  return t.empty() ? " none" : t;
}

TEST_F(MotionTest, EventsMatchTheKnownTimesOfEachScene) {
  std::size_t expected = 0, found = 0, matchedTruth = 0, matchedFound = 0;
  for (const Scene& scene : Scenes()) {
    SCOPED_TRACE(scene.name);
    std::string name = scene.name;
    for (char& c : name) c = c == ' ' ? '-' : c;
    const std::string store = dir_ + "/" + name + ".db";
    Record(Make(name, scene.graph, scene.seconds), store);
    for (const Look& look : scene.looks) {
      const std::vector<MotionEvent> events = Search(store, look.region);
      expected += look.truth.size();
      found += events.size();
      for (const Span& t : look.truth) {
        bool hit = false;
        for (const MotionEvent& e : events) hit = hit || Matches(e, t);
        matchedTruth += hit;
        EXPECT_TRUE(hit) << "missed [" << t.from << ", " << t.to << "]; found"
                         << Describe(events);
      }
      for (const MotionEvent& e : events) {
        bool hit = false;
        for (const Span& t : look.truth) hit = hit || Matches(e, t);
        matchedFound += hit;
        EXPECT_TRUE(hit) << "found" << Describe({e}) << ", not in the truth";
      }
    }
  }
  ASSERT_GT(expected, 0u);
  const double recall = static_cast<double>(matchedTruth) / expected;
  const double precision =
      found == 0 ? 1.0 : static_cast<double>(matchedFound) / found;
  EXPECT_GE(recall, 0.95);
  EXPECT_GE(precision, 0.95);
  std::printf(
      "motion truth: %zu events expected, %zu found, recall %.3f, "
      "precision %.3f\n",
      expected, found, recall, precision);
}

// A pan moves every cell at once: each picture of it resets the background
// (a global change) and no event is reported while the camera moves, as
// MotionAnalyser.h says.
TEST_F(MotionTest, APanIsAGlobalChangeNotAnEvent) {
  const std::string store = dir_ + "/pan.db";
  Record(Make("pan",
              "[0:v]fps=25,crop=640:360:x='if(between(t,2,5),(t-2)*60,if(gt(t,"
              "5),180,0))':y=0[v]",
              7),
         store);
  MotionSearchStats stats;
  const std::vector<MotionEvent> events = Search(store, kWhole, &stats);
  EXPECT_TRUE(events.empty()) << Describe(events);
  EXPECT_GE(stats.resets, 10u);  // 3 s of pan at 5 pictures a second
  EXPECT_EQ(stats.damaged, 0u);
}

// The pedestrians of vtest.avi (Debian's opencv-doc, 768x576 at 10 fps,
// 79.5 s; transcoded here to H.264, as the recorder takes no MS-MPEG-4)
// crossing the band of the walkway x 0.2 to 0.3, y 0.3 to 0.5 of the
// picture. The table was made by hand from two contact sheets of that band
// at 2 pictures a second (ffmpeg -vf "crop=77:115:154:173,fps=2,drawtext=
// text='%{pts\\:flt}',tile=20x4"), writing down from the first to the last
// picture in which any part of someone is inside: it is good to half a
// second. The search joins pauses of up to 2 s, so one event may hold
// several crossings; an event matches the crossings it overlaps, and its
// start and end lie within 1 s of the first's start and the last's end.
TEST_F(MotionTest, PedestriansOfARealClipCrossWhereTheTableSays) {
  const std::string vtest = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  if (!std::filesystem::exists(vtest)) {
    GTEST_SKIP() << vtest << " is missing (Debian's opencv-doc package)";
  }
  const std::vector<Span> table = {
      {17.5, 19.0},                // light blue coat, left to right
      {20.0, 21.0},                // dark jacket, right to left
      {24.5, 26.5}, {28.5, 32.0},  // one, then two in dark clothes
      {52.0, 54.5},                // red coat
      {59.0, 61.0}, {63.0, 71.5},  // several, one after another
      {74.0, 75.5},                // black coat
      {79.0, 79.5},                // someone coming in at the end
  };
  const std::string clip = dir_ + "/vtest.mp4";
  ASSERT_EQ(Run("ffmpeg -v error -y -i '" + vtest +
                "' -c:v libx264 -preset ultrafast -g 20 -pix_fmt yuv420p '" +
                clip + "'")
                .code,
            0);
  const std::string store = dir_ + "/vtest.db";
  Record(clip, store);
  const std::vector<MotionEvent> events = Search(store, {0.2, 0.3, 0.1, 0.2});
  const auto at = [](double s) {
    return kT0 + static_cast<std::int64_t>(s * 1000);
  };
  std::vector<bool> crossed(table.size(), false);
  std::size_t matched = 0;
  for (const MotionEvent& e : events) {
    std::int64_t first = INT64_MAX, last = INT64_MIN;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (e.start <= at(table[i].to) && e.end >= at(table[i].from)) {
        crossed[i] = true;
        first = std::min(first, at(table[i].from));
        last = std::max(last, at(table[i].to));
      }
    }
    if (first == INT64_MAX) {
      ADD_FAILURE() << "found" << Describe({e}) << ", where nobody crossed";
      continue;
    }
    ++matched;
    EXPECT_LE(std::llabs(e.start - first), 1000) << Describe({e});
    EXPECT_LE(std::llabs(e.end - last), 1000) << Describe({e});
  }
  std::size_t found = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    found += crossed[i];
    EXPECT_TRUE(crossed[i]) << "missed [" << table[i].from << ", "
                            << table[i].to << "]; found" << Describe(events);
  }
  EXPECT_GE(static_cast<double>(found) / table.size(), 0.95);
  EXPECT_GE(
      static_cast<double>(matched) / std::max<std::size_t>(1, events.size()),
      0.95);
}

TEST(MotionEntryTest, LayoutByteByByte) {
  MotionEntry e;
  e.columns = 4;
  e.rows = 3;
  e.flags = 0;
  e.level = 0x0102;
  e.time = 0x0000018CC251F400;  // 2024-01-01T00:00:00Z
  e.cells.assign(12, 0);
  e.cells[0] = e.cells[9] = e.cells[11] = 1;
  const std::vector<std::uint8_t> bytes = EncodeMotionEntry(e);
  const std::vector<std::uint8_t> expected = {
      1,    4,    3,    0,                       // version, grid, flags
      3,    0,    0x02, 0x01,                    // changed cells, level
      0x00, 0xF4, 0x51, 0xC2, 0x8C, 0x01, 0, 0,  // time
      0x01, 0x0A};                               // cells 0; 9, 11
  EXPECT_EQ(bytes, expected);
  MotionEntry back;
  ASSERT_EQ(DecodeMotionEntry(bytes.data(), bytes.size(), &back),
            MotionEntryStatus::kOk);
  EXPECT_EQ(back.cells, e.cells);
  EXPECT_EQ(back.time, e.time);
  EXPECT_EQ(back.level, e.level);

  e.cells.assign(12, 0);  // nothing moved: no mask at all
  EXPECT_EQ(EncodeMotionEntry(e).size(), MotionEntryLayout::kMask);
}

TEST(MotionEntryTest, DamagedEntriesAreRefused) {
  MotionEntry e;
  e.columns = 4;
  e.rows = 3;
  e.cells.assign(12, 0);
  e.cells[5] = 1;
  const std::vector<std::uint8_t> good = EncodeMotionEntry(e);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    MotionEntryStatus status;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, MotionEntryStatus::kTooShort});
  cases.push_back({"cut in the head",
                   std::vector<std::uint8_t>(good.begin(), good.begin() + 9),
                   MotionEntryStatus::kTooShort});
  cases.push_back({"cut in the mask",
                   std::vector<std::uint8_t>(good.begin(), good.end() - 1),
                   MotionEntryStatus::kTooShort});
  auto with = [&](std::size_t at, std::uint8_t v) {
    std::vector<std::uint8_t> b = good;
    b[at] = v;
    return b;
  };
  cases.push_back({"version 2", with(0, 2), MotionEntryStatus::kBadVersion});
  cases.push_back({"no columns", with(1, 0), MotionEntryStatus::kBadGrid});
  cases.push_back({"65 rows", with(2, 65), MotionEntryStatus::kBadGrid});
  cases.push_back({"count off", with(4, 2), MotionEntryStatus::kInconsistent});
  cases.push_back(
      {"bit past the grid", with(17, 0x10), MotionEntryStatus::kInconsistent});
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  cases.push_back({"bytes after", longer, MotionEntryStatus::kInconsistent});
  for (const Case& c : cases) {
    MotionEntry out;
    EXPECT_EQ(DecodeMotionEntry(c.bytes.data(), c.bytes.size(), &out), c.status)
        << c.what;
  }
}

// Entries of a 4 x 1 grid, one every 200 ms, that moved in the cells given.
MotionEntry Picture(std::int64_t time, std::vector<std::uint8_t> cells) {
  MotionEntry e;
  e.columns = 4;
  e.rows = 1;
  e.time = time;
  e.cells = std::move(cells);
  return e;
}

TEST(MotionEventsTest, PausesMergeAndShortEventsGo) {
  MotionQuery q;
  q.from = 0;
  q.to = 100000;
  q.mergeGapMs = 1000;
  q.minDurationMs = 300;
  std::vector<MotionEvent> out;
  MotionEvents events(q, [&out](const MotionEvent& e) { out.push_back(e); });
  // 0 to 400 moved, a pause of 800 ms, 1200 to 1600 (cells 2 and 3 at the
  // peak): one event. Then 5000 alone: too short. A damaged entry between.
  for (std::int64_t t : {0, 200, 400}) events.Add(Picture(t, {1, 0, 0, 0}));
  events.Add(Picture(600, {0, 0, 0, 0}));
  events.Add(Picture(1200, {1, 0, 0, 0}));
  events.Add(Picture(1400, {1, 0, 1, 1}));
  events.Add(Picture(1600, {1, 0, 0, 0}));
  const std::uint8_t junk[3] = {1, 2, 3};
  events.Add(junk, sizeof junk);
  events.Add(Picture(5000, {1, 1, 1, 1}));
  events.Finish();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start, 0);
  EXPECT_EQ(out[0].end, 1600);
  EXPECT_EQ(out[0].peak, 1400);
  EXPECT_EQ(out[0].peakCells, 3);
  ASSERT_FALSE(out[0].top.empty());
  EXPECT_EQ(out[0].top[0].column, 0);
  EXPECT_EQ(out[0].top[0].pictures, 6u);
  EXPECT_EQ(events.stats().damaged, 1u);
  EXPECT_EQ(events.stats().pictures, 8u);
}

TEST(MotionEventsTest, RegionsAndRanges) {
  std::string error;
  struct Case {
    MotionRegion region;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{{0, 0, 1, 1}, true},
                                         {{0.3, 0.2, 0.7, 0.8}, true},
                                         {{0.5, 0, 0.6, 1}, false},
                                         {{-0.1, 0, 0.5, 0.5}, false},
                                         {{0, 0, 0, 0.5}, false},
                                         {{0, 1.2, 0.5, 0.5}, false}}) {
    EXPECT_EQ(CheckMotionRegion(c.region, &error), c.ok)
        << c.region.x << "," << c.region.y << "," << c.region.width << ","
        << c.region.height;
  }
  MotionQuery q;
  q.from = q.to = 5;
  EXPECT_FALSE(CheckMotionQuery(q, &error));
  EXPECT_NE(error.find("empty"), std::string::npos);
  q.to = 4;
  EXPECT_FALSE(CheckMotionQuery(q, &error));
  EXPECT_NE(error.find("inverted"), std::string::npos);
  // A region smaller than a cell still holds the cell at its centre.
  const std::vector<std::uint8_t> cells =
      RegionCells({0.26, 0.0, 0.01, 0.01}, 4, 1);
  EXPECT_EQ(cells, (std::vector<std::uint8_t>{0, 1, 0, 0}));
}

// A store recorded without motion: the search names motion-scan; the scan
// adds the stream, finds what the recorder would, and a second scan adds
// nothing.
TEST_F(MotionTest, MotionScanAddsWhatIsMissingOnce) {
  const std::string store = dir_ + "/scan.db";
  Record(Make("scan",
              "[0:v]crop=640:360:0:0,fps=25[bg];" +
                  Box("bg", "v", "white", 60, 0, 300, 150, 2, 4),
              6),
         store, false);
  MotionQuery q;
  q.from = kT0;
  q.to = kT0 + 60000;
  Nimbo::StreamId camera;
  ParseStreamId(kCamera, &camera);
  MotionSearchStats stats;
  std::string error;
  EXPECT_FALSE(SearchMotion(
      store, camera, q, [](const MotionEvent&) {}, nullptr, &stats, &error));
  EXPECT_NE(error.find("motion-scan"), std::string::npos) << error;

  MotionScanRequest scan;
  scan.db = store;
  MotionScanOutcome first, second;
  ASSERT_TRUE(ScanMotion(scan, &first, &error)) << error;
  EXPECT_EQ(first.cameras, 1u);
  EXPECT_GT(first.pictures, 20u);
  ASSERT_TRUE(ScanMotion(scan, &second, &error)) << error;
  EXPECT_EQ(second.pictures, 0u);
  EXPECT_GE(second.minutesSkipped, 1u);

  const std::vector<MotionEvent> events = Search(store, kWhole);
  ASSERT_EQ(events.size(), 1u) << Describe(events);
  EXPECT_TRUE(Matches(events[0], {2, 4})) << Describe(events);
}

// motion-scan analyses the video that no motion picture covers, within a
// minute too, and nothing twice: each case records a 6 s clip (a box
// moving from 2 s to 4 s) and scans as it says; then a scan adds nothing,
// the search finds each recording's event, and the motion stream holds
// 5 pictures a second of video, each once (a cut leaves out one).
TEST_F(MotionTest, MotionScanAnalysesWhatNoPictureCoversOnce) {
  const std::string clip =
      Make("gaps",
           "[0:v]crop=640:360:0:0,fps=25[bg];" +
               Box("bg", "v", "white", 60, 0, 300, 150, 2, 4),
           6);
  struct Step {
    enum Kind { kRecord, kRecordWithMotion, kScan } kind;
    double at = 0;                 // kRecord*: seconds after kT0
    double from = -1e9, to = 1e9;  // kScan: seconds after kT0
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Span> truth;
    std::uint64_t pictures;  // 30 a recording; a cut leaves out one
  };
  using S = Step;
  const std::vector<Case> cases = {
      {"two recordings 20 s apart in one minute, scanned after each",
       {{S::kRecord, 0}, {S::kScan}, {S::kRecord, 20}, {S::kScan}},
       {{2, 4}, {22, 24}},
       60},
      {"a range that ends within the event, then a wider one",
       {{S::kRecord, 0}, {S::kScan, 0, -1e9, 3}, {S::kScan}},
       {{2, 4}},
       29},
      {"a range that begins within the event, then a wider one",
       {{S::kRecord, 0}, {S::kScan, 0, 3}, {S::kScan}},
       {{2, 4}},
       29},
      {"the recorder analysed the later recording of the minute",
       {{S::kRecord, 0}, {S::kRecordWithMotion, 20}, {S::kScan}},
       {{2, 4}, {22, 24}},
       60},
      {"the recorder analysed the earlier recording of the minute",
       {{S::kRecordWithMotion, 0}, {S::kRecord, 20}, {S::kScan}},
       {{2, 4}, {22, 24}},
       60},
      {"a recording across the end of a minute, scanned at once",
       {{S::kRecord, 57}, {S::kScan}},
       {{59, 61}},
       30},
  };
  const auto at = [](double s) {
    return kT0 + static_cast<std::int64_t>(s * 1000);
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = dir_ + "/gaps" + std::to_string(n++) + ".db";
    std::string error;
    for (const Step& step : c.steps) {
      if (step.kind == S::kScan) {
        MotionScanRequest scan;
        scan.db = store;
        if (step.from > -1e9) scan.from = at(step.from);
        if (step.to < 1e9) scan.to = at(step.to);
        MotionScanOutcome out;
        ASSERT_TRUE(ScanMotion(scan, &out, &error)) << error;
        EXPECT_GT(out.pictures, 0u);
      } else {
        Record(clip, store, step.kind == S::kRecordWithMotion, at(step.at));
      }
    }
    MotionScanRequest again;
    again.db = store;
    MotionScanOutcome out;
    ASSERT_TRUE(ScanMotion(again, &out, &error)) << error;
    EXPECT_EQ(out.pictures, 0u);
    EXPECT_EQ(out.minutesAnalysed, 0u);

    MotionSearchStats stats;
    const std::vector<MotionEvent> events = Search(store, kWhole, &stats);
    EXPECT_EQ(events.size(), c.truth.size()) << Describe(events);
    for (std::size_t i = 0; i < std::min(events.size(), c.truth.size()); ++i) {
      EXPECT_TRUE(Matches(events[i], c.truth[i])) << Describe(events);
    }
    EXPECT_EQ(stats.pictures, c.pictures);
  }
}

// A motion-scan killed (kill -9) once its first batch is in the store's
// write-ahead log (or after 5 s) leaves whole batches: the next scan does
// the rest, and the stream holds each picture once.
TEST_F(MotionTest, AKilledMotionScanIsFinishedByTheNext) {
  const std::string store = dir_ + "/killed.db";
  Record(Make("killed", "[0:v]crop=640:360:0:0,fps=25[v]", 150), store, false);
  const test::ShellResult r =
      Run(std::string(kTool) + " motion-scan --db '" + store +
          "' & pid=$!; i=0; while [ ! -s '" + store +
          "-wal' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
          "kill -9 $pid; wait $pid; true");
  ASSERT_EQ(r.code, 0) << r.out;
  MotionScanRequest scan;
  scan.db = store;
  MotionScanOutcome out;
  std::string error;
  ASSERT_TRUE(ScanMotion(scan, &out, &error)) << error;
  std::printf("after the kill, the next scan analysed %llu pictures\n",
              static_cast<unsigned long long>(out.pictures));
  ASSERT_TRUE(ScanMotion(scan, &out, &error)) << error;
  EXPECT_EQ(out.pictures, 0u);
  MotionSearchStats stats;
  EXPECT_TRUE(Search(store, kWhole, &stats).empty());
  EXPECT_GE(stats.pictures, 150u * 5 - 5);
  EXPECT_LE(stats.pictures, 150u * 5 + 5);
}

// record --motion on the command line: the motion stream goes in beside
// the camera's, named after it, over the same span; input without video is
// refused with nothing written.
TEST_F(MotionTest, RecordWithMotionOnTheCommandLine) {
  const std::string clip =
      Make("cmd",
           "[0:v]crop=640:360:0:0,fps=25[bg];" +
               Box("bg", "v", "white", 60, 0, 300, 150, 1, 3),
           4);
  const std::string store = dir_ + "/cmd.db";
  test::ShellResult r =
      Run(std::string(kTool) + " record '" + clip + "' --db '" + store +
          "' --stream " + kCamera + " --name gate --start 2024-01-01 --motion");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("motion: stream {33333333-2222-4333-8444-555555555555}"
                       ":128, 20 pictures analysed"),
            std::string::npos)
      << r.out;
  std::string error;
  auto db = Nimbo::RecordStore::Database::Open(store, &error);
  std::vector<Nimbo::RecordStore::StreamSummary> streams;
  ASSERT_TRUE(db && db->ListStreams(&streams, &error)) << error;
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].info.name, "gate motion");
  MotionStreamInfo info;
  EXPECT_TRUE(DecodeMotionStreamInfo(streams[1].info.codec, &info));
  EXPECT_EQ(info.width, 160);
  // One motion record a commit, at its first picture: a file import commits
  // up to 10 s at once, so the spans agree at their start; the pictures
  // counted below cover the rest.
  EXPECT_LE(std::llabs(streams[1].firstTime - streams[0].firstTime), 1000);
  r = Run(std::string(kTool) + " motion --db '" + store +
          "' --stream gate --from 2024-01-01 --to 2024-01-01 --json");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("\"pictures\": 20"), std::string::npos) << r.out;

  ASSERT_EQ(Run("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -t 1 "
                "-c:a aac '" +
                dir_ + "/sound.m4a'")
                .code,
            0);
  r = Run(std::string(kTool) + " record '" + dir_ + "/sound.m4a' --db '" +
          dir_ + "/sound.db' --motion");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("no video to analyse motion in"), std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/sound.db"));
}

// A camera recorded without motion, then extended a minute later with it:
// motion-scan analyses the first minute only, and leaves the minute that
// the recorder analysed as it was.
TEST_F(MotionTest, MotionScanLeavesWhatTheRecorderAnalysed) {
  const std::string clip =
      Make("part",
           "[0:v]crop=640:360:0:0,fps=25[bg];" +
               Box("bg", "v", "white", 60, 0, 300, 150, 1.5, 3),
           4);
  const std::string store = dir_ + "/part.db";
  Record(clip, store, false);
  RecordRequest later;
  later.input = clip;
  later.db = store;
  later.hasStream = true;
  ParseStreamId(kCamera, &later.stream);
  later.hasStart = true;
  later.start = kT0 + 70000;
  later.motion = true;
  later.notice = [](const std::string&) {};
  RecordOutcome outcome;
  std::string error;
  ASSERT_TRUE(RecordFile(later, &outcome, &error)) << error;
  ASSERT_EQ(Search(store, kWhole).size(), 1u);

  MotionScanRequest scan;
  scan.db = store;
  MotionScanOutcome out;
  ASSERT_TRUE(ScanMotion(scan, &out, &error)) << error;
  EXPECT_EQ(out.minutesSkipped, 1u);
  EXPECT_EQ(out.pictures, 20u);
  const std::vector<MotionEvent> events = Search(store, kWhole);
  ASSERT_EQ(events.size(), 2u) << Describe(events);
  EXPECT_TRUE(Matches(events[0], {1.5, 3})) << Describe(events);
  EXPECT_TRUE(Matches(events[1], {71.5, 73})) << Describe(events);
}

// Motion records that another writer damaged are skipped and counted.
TEST_F(MotionTest, DamagedRecordsAreSkippedAndCounted) {
  const std::string store = dir_ + "/damaged.db";
  std::string error;
  auto writer = Nimbo::RecordStore::Writer::Open(
      store, Nimbo::RecordStore::Writer::OpenMode::kCreateIfMissing, &error);
  ASSERT_TRUE(writer) << error;
  Nimbo::StreamId camera, motion;
  ParseStreamId(kCamera, &camera);
  MotionStreamOf(camera, &motion);
  Nimbo::RecordStore::StreamInfo info;
  info.id = camera;
  info.name = "cam";
  StreamCodecs codecs;
  codecs.hasVideo = true;
  info.codec = EncodeStreamCodecs(codecs);
  ASSERT_TRUE(writer->AddStream(info, &error)) << error;
  info.id = motion;
  info.name = "cam motion";
  info.codec = EncodeMotionStreamInfo(MotionStreamInfo());
  ASSERT_TRUE(writer->AddStream(info, &error)) << error;
  std::vector<Nimbo::RecordStore::Record> records;
  for (int i = 0; i < 10; ++i) {
    Nimbo::RecordStore::Record r;
    r.streamId = motion;
    r.baseTime = kT0 + i * 1000;
    r.keyFrame = true;
    MotionEntry e;
    e.columns = 32;
    e.rows = 18;
    e.time = r.baseTime;
    e.cells.assign(32 * 18, 0);
    e.cells[40] = i >= 3 && i <= 5;
    Nimbo::RecordStore::ExtraPart part;
    part.data = EncodeMotionEntry(e);
    if (i == 4 || i == 8) part.data.resize(part.data.size() / 2);
    r.extra.push_back(part);
    records.push_back(r);
  }
  ASSERT_TRUE(writer->AppendBatch(records, &error)) << error;
  writer.reset();
  MotionSearchStats stats;
  const std::vector<MotionEvent> events = Search(store, kWhole, &stats);
  EXPECT_EQ(stats.damaged, 2u);
  EXPECT_EQ(stats.pictures, 8u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].start, kT0 + 3000);
  EXPECT_EQ(events[0].end, kT0 + 5000);
}

// The command line's bad input: each a clear message and exit code,
// nothing written.
TEST_F(MotionTest, CommandLineRefusesBadInput) {
  const std::string store = dir_ + "/cli.db";
  Record(Make("cli", "[0:v]crop=640:360:0:0,fps=25[v]", 2), store, false);
  const std::string db = " --db '" + store + "'";
  const std::string range =
      " --from 2024-01-01T00:00:00Z --to 2024-01-01T01:00:00Z";
  struct Case {
    std::string args;
    int code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"motion" + db + " --stream " + kCamera + range, 1, "motion-scan"},
      {"motion" + db + " --stream " + kCamera + range +
           " --region 0.5,0.5,0.6,0.1",
       1, "inside the picture"},
      {"motion" + db + " --stream " + kCamera + range + " --region 1,2,3", 2,
       "X,Y,W,H"},
      {"motion" + db + " --stream " + kCamera +
           " --from 2024-01-01T01:00:00Z --to 2024-01-01T00:00:00Z",
       1, "inverted"},
      {"motion" + db + " --stream " + kCamera +
           " --from 2024-01-01T01:00:00Z --to 2024-01-01T01:00:00Z",
       1, "empty"},
      {"motion" + db + " --stream nosuch" + range, 1, "no stream named"},
      {"motion" + db + range, 2, "--stream"},
      {"motion" + db + " --stream " + kCamera + range + " --min-cells 0", 2,
       "--min-cells"},
      {"motion-scan --db '" + dir_ + "/missing.db'", 1, "missing.db"},
      {"motion-scan" + db +
           " --from 2024-01-01T01:00:00Z --to 2024-01-01T00:00:00Z",
       2, "inverted"},
  };
  for (const Case& c : cases) {
    const test::ShellResult r = Run(std::string(kTool) + " " + c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing.db"));
}

}  // namespace

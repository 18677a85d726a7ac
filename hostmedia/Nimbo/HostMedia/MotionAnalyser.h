// Motion analysis of a camera's video, picture by picture, into the entries
// of its motion stream (MotionRecord.h).
//
// The method. MotionAnalyser decodes the video with FFmpeg's decoder,
// which skips the frames no other frame refers to (AVDISCARD_NONREF); for
// a codec whose every frame is a key frame (MJPEG) a packet that is not due
// is not decoded at all; a live recording whose decoding falls behind the
// wall clock (over 80 % of the media's time spent decoding, over 2 s)
// decodes key frames only until it catches up. Of the decoded pictures it
// takes one per 1/ratePerSecond (default 5 a second) by presentation time,
// and scales each down (libswscale, area averaging, luma only) to a grey
// picture of columns × cellPixels by rows × cellPixels (default 32 × 18
// cells of 5 × 5 pixels: 160 × 90), whatever the picture's aspect.
// MotionDetector then compares that picture with a background:
//
// - The background B is a running average of the pictures: B += a (I - B)
//   with a = backgroundRate (0.05 a picture: a time constant of 4 s at 5
//   pictures a second) where the pixel did not change, and a / 10 where it
//   did, so that an object that stops becomes background in about 40 s.
// - g is the median of I - B over the picture: a change of light that
//   lifts or lowers the whole picture alike is taken out before the
//   comparison, and E = clamp(B + g, 0, 255) is what the picture would
//   read without motion (a pixel the light drove into white or black went
//   as far as it could).
// - A noise estimate N per pixel is the running mean of |I - E| where the
//   pixel did not change (rate 0.02), at least 0.5.
// - A pixel changed when |I - E| > max(minThreshold, noiseFactor × N)
//   (12 grey levels, 4 × N).
// - A cell moved when at least cellFraction of its pixels changed (0.2: 5
//   of 25).
// - When at least resetFraction of the cells (0.6) move at once, the change
//   is global (a light switched on, the camera moved or panned, its
//   exposure jumped): the background is reset to the picture, the entry
//   says kMotionReset and reports no cells. The first learningPictures (5,
//   a second) only learn (kMotionLearning): B and N are the plain means of
//   what they saw; the picture after a reset learns too.
//
// What it cannot see: motion smaller than about a fifth of a cell (an
// object under about 1/160 of the picture's width at the default grid),
// motion of something whose grey level is within the threshold of what is
// behind it, motion between analysed pictures that leaves no trace on them
// (faster than 1/5 s across a cell and back), anything during a global
// change or a pan (a pan over more than 60 % of the cells is one reset per
// picture: no motion is reported while the camera moves), a light change
// that touches only part of the picture (a lamp in one corner: reported as
// motion there). An object that stays still fades into the background and
// is not reported once it has.
//
// A MotionAnalyser is used from one thread (the recorder's); it owns its
// decoder and scaler. MotionDetector is a plain object of one thread too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/HostMedia/MotionRecord.h"
#include "Nimbo/RecordStore/Record.h"

struct AVCodecParameters;
struct AVPacket;
struct AVFrame;

namespace Nimbo {
namespace HostMedia {

struct MotionSettings {
  int columns = 32;
  int rows = 18;
  int cellPixels = 5;  // per side, in the scaled picture
  int ratePerSecond = 5;
  double backgroundRate = 0.05;
  double noiseRate = 0.02;
  double minThreshold = 12;
  double noiseFactor = 4;
  double cellFraction = 0.2;
  double resetFraction = 0.6;
  int learningPictures = 5;
  // A live source: decoding that falls behind goes to key frames only.
  bool live = false;
};

// Compares grey pictures with an adapting background (see above).
class MotionDetector {
 public:
  explicit MotionDetector(const MotionSettings& settings);

  // The entry of the picture of `width` × `height` bytes (rows `stride`
  // apart) at `time`. REQUIRES: width == columns × cellPixels and height
  // == rows × cellPixels.
  MotionEntry Analyse(const std::uint8_t* picture, int stride,
                      std::int64_t time);

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  MotionSettings settings_;
  int width_;
  int height_;
  std::vector<float> background_;
  std::vector<float> noise_;
  std::vector<std::uint8_t> changed_;
  int learning_ = 0;
  int seen_ = 0;  // pictures learnt since the start
  bool started_ = false;
};

struct MotionStats {
  std::uint64_t packets = 0;   // handed in
  std::uint64_t decoded = 0;   // pictures out of the decoder
  std::uint64_t analysed = 0;  // entries made
  std::uint64_t resets = 0;    // global changes
  std::uint64_t decodeErrors = 0;
  std::uint64_t keyOnlyPackets = 0;  // fed while behind (key frames only)
};

class MotionAnalyser {
 public:
  // An analyser for video of `codecpar` (copied). Null with `error` set
  // when FFmpeg has no decoder for it.
  static std::unique_ptr<MotionAnalyser> Create(
      const MotionSettings& settings, const AVCodecParameters* codecpar,
      std::string* error);
  // The same from a codec id (AVCodecID) and its configuration bytes, for
  // video read back from a store.
  static std::unique_ptr<MotionAnalyser> Create(
      const MotionSettings& settings, int codecId,
      const std::vector<std::uint8_t>& config, std::string* error);
  ~MotionAnalyser();
  MotionAnalyser(const MotionAnalyser&) = delete;
  MotionAnalyser& operator=(const MotionAnalyser&) = delete;

  // One compressed video packet, `presentMs` and `decodeMs` its store
  // times. The caller keeps `packet`; a packet the decoder refuses is
  // counted, not fatal.
  void Feed(const AVPacket& packet, std::int64_t presentMs,
            std::int64_t decodeMs);
  // The same for a packet given as bytes.
  void Feed(const std::uint8_t* data, std::size_t size, bool keyFrame,
            std::int64_t presentMs, std::int64_t decodeMs);
  // Drains the decoder (the input ended, or the connection did).
  void Finish();

  // The entries made since the last call, as one record of stream
  // `motion` (baseTime the first picture's time, a key frame) with one data
  // entry of them back to back; false when there are none.
  bool TakeRecord(const Nimbo::StreamId& motion,
                  Nimbo::RecordStore::Record* record);
  // The decoded entries made since the last call.
  std::vector<MotionEntry> TakeEntries();

  // What the stream's codec field holds.
  MotionStreamInfo StreamInfo() const;
  const MotionStats& stats() const { return stats_; }

 private:
  struct Impl;
  explicit MotionAnalyser(std::unique_ptr<Impl> impl);
  void Receive();
  void Picture(const AVFrame& frame);

  std::unique_ptr<Impl> impl_;
  MotionStats stats_;
};

}  // namespace HostMedia
}  // namespace Nimbo

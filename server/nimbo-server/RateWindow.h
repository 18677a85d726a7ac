// RateWindow counts a recorder's packets per wall-clock second and gives
// its frame and bit rates over the last whole seconds. A rate counts only
// the seconds it divides by: after an outage, the seconds before the
// source came back are neither counted nor divided by.
//
// Plain data: the owner guards it (Feed, under its lock).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace nimbo_server {

class RateWindow {
 public:
  // Rates are measured over this many whole seconds.
  static constexpr int kSeconds = 10;

  struct Rates {
    double framesPerSecond = 0;
    std::uint64_t bitsPerSecond = 0;
  };

  // A packet of `bytes` (a video one when `video`) seen at `nowMs`.
  void Add(std::int64_t nowMs, bool video, std::uint64_t bytes) {
    const std::int64_t second = nowMs / 1000;
    Bucket& b = buckets_[static_cast<std::size_t>(second) % buckets_.size()];
    if (b.second != second) b = Bucket{second, 0, 0};
    b.frames += video ? 1 : 0;
    b.bytes += bytes;
  }

  // The rates over the whole seconds before the one of `nowMs`, at most
  // kSeconds of them and none before the second of `sinceMs` (when the
  // source began sending; 0: no bound).
  Rates Over(std::int64_t nowMs, std::int64_t sinceMs) const {
    const std::int64_t second = nowMs / 1000;
    const std::int64_t first =
        std::max<std::int64_t>(second - kSeconds, sinceMs / 1000);
    std::uint64_t frames = 0, bytes = 0;
    for (const Bucket& b : buckets_) {
      if (b.second >= first && b.second < second) {
        frames += b.frames;
        bytes += b.bytes;
      }
    }
    const double seconds =
        static_cast<double>(std::max<std::int64_t>(second - first, 1));
    Rates out;
    out.framesPerSecond = static_cast<double>(frames) / seconds;
    out.bitsPerSecond =
        static_cast<std::uint64_t>(static_cast<double>(bytes) * 8 / seconds);
    return out;
  }

 private:
  struct Bucket {
    std::int64_t second = -1;  // wall time / 1000
    std::uint64_t frames = 0;  // video packets
    std::uint64_t bytes = 0;   // of every packet
  };
  std::array<Bucket, kSeconds + 2> buckets_;
};

}  // namespace nimbo_server

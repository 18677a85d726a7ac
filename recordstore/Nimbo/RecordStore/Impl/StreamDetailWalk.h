// What DescribeStreams tells of one stream from its records, for every
// engine: the engine walks the stream's (time, id) in ascending order, reads
// the body lengths of the sample this picks, and walks again for the gaps
// when this asks for it. The numbers thus come out alike on every engine.
//
// Used by one thread; one stream at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "Nimbo/RecordStore/Database.h"

namespace Nimbo {
namespace RecordStore {

class StreamDetailWalk {
 public:
  // A record's position: (time, id).
  using Position = std::pair<std::int64_t, std::int64_t>;

  explicit StreamDetailWalk(const StreamDetailOptions& options);
  ~StreamDetailWalk();
  StreamDetailWalk(const StreamDetailWalk&) = delete;
  StreamDetailWalk& operator=(const StreamDetailWalk&) = delete;

  // Starts the stream whose key in the store is `key` (it seeds the sample,
  // so that a listing repeats itself).
  void Begin(std::int64_t key);
  // The first walk, every record in ascending (time, id).
  void Add(std::int64_t time, std::int64_t id);
  // The records whose body lengths are to be summed (a uniform sample, or
  // every record), in no particular order.
  std::vector<Position>& sample() { return sample_; }
  // With the sum of the sample's body lengths: fills `d`'s bytes and frame
  // interval, and tells whether a second walk is needed for the gaps.
  bool EndFirstWalk(std::uint64_t sampledBytes, StreamDetails* d);
  // The second walk, from the stream's first record on; false once the rest
  // cannot add a listed gap or a count.
  bool AddSecond(std::int64_t time, StreamDetails* d);

 private:
  class Histogram;

  const StreamDetailOptions options_;
  std::unique_ptr<Histogram> histogram_;
  std::vector<Position> sample_;
  std::mt19937_64 random_;
  std::uint64_t records_ = 0;
  std::int64_t previous_ = 0;
  std::uint64_t limit_ = 0;  // a longer interval is a gap
  bool counted_ = false;     // the gaps were counted from the histogram
  bool first_ = true;        // of the second walk
};

}  // namespace RecordStore
}  // namespace Nimbo

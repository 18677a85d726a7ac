#include "Nimbo/RecordStore/Impl/StreamDetailWalk.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace Nimbo {
namespace RecordStore {

namespace {

// Positive intervals below this many ms are counted one by one, longer ones
// per power of two: frame intervals are short, and the table stays 512 KiB.
constexpr std::uint64_t kExactIntervals = 1u << 16;

int HighestBit(std::uint64_t v) {
  int bit = 0;
  while (v >>= 1) ++bit;
  return bit;
}

// `b` - `a` for `a` <= `b`, without overflow over the whole int64 range.
std::uint64_t Distance(std::int64_t a, std::int64_t b) {
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

// The positive intervals between one stream's consecutive records.
class StreamDetailWalk::Histogram {
 public:
  Histogram() : exact_(kExactIntervals, 0), powers_(64, 0) {}

  void Clear() {
    std::fill(exact_.begin(), exact_.end(), 0);
    std::fill(powers_.begin(), powers_.end(), 0);
    count_ = 0;
  }

  void Add(std::uint64_t interval) {
    if (interval < kExactIntervals) {
      ++exact_[interval];
    } else {
      ++powers_[HighestBit(interval)];
    }
    ++count_;
  }

  std::uint64_t count() const { return count_; }

  // The lower median; for one above kExactIntervals its power of two.
  // REQUIRES: count() > 0.
  std::uint64_t Median() const {
    std::uint64_t rank = (count_ - 1) / 2;
    for (std::uint64_t v = 1; v < kExactIntervals; ++v) {
      if (rank < exact_[v]) return v;
      rank -= exact_[v];
    }
    for (int bit = 16; bit < 64; ++bit) {
      if (rank < powers_[bit]) return std::uint64_t{1} << bit;
      rank -= powers_[bit];
    }
    return std::numeric_limits<std::uint64_t>::max();
  }

  // How many intervals exceed `limit`, when the table knows it exactly.
  bool CountAbove(std::uint64_t limit, std::uint64_t* n) const {
    if (limit >= kExactIntervals - 1) return false;
    std::uint64_t below = 0;
    for (std::uint64_t v = 1; v <= limit; ++v) below += exact_[v];
    *n = count_ - below;
    return true;
  }

 private:
  std::vector<std::uint64_t> exact_;
  std::vector<std::uint64_t> powers_;
  std::uint64_t count_ = 0;
};

StreamDetailWalk::StreamDetailWalk(const StreamDetailOptions& options)
    : options_(options), histogram_(std::make_unique<Histogram>()) {}

StreamDetailWalk::~StreamDetailWalk() = default;

void StreamDetailWalk::Begin(std::int64_t key) {
  histogram_->Clear();
  sample_.clear();
  sample_.reserve(std::min<std::size_t>(options_.byteSample, 1u << 16));
  // Reservoir sampling, seeded by the stream.
  random_.seed(0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(key));
  records_ = 0;
  previous_ = 0;
  limit_ = 0;
  counted_ = false;
  first_ = true;
}

void StreamDetailWalk::Add(std::int64_t time, std::int64_t id) {
  if (records_ != 0 && time != previous_) {
    histogram_->Add(Distance(previous_, time));
  }
  if (sample_.size() < options_.byteSample) {
    sample_.emplace_back(time, id);
  } else if (options_.byteSample != 0) {
    const std::uint64_t j =
        std::uniform_int_distribution<std::uint64_t>(0, records_)(random_);
    if (j < sample_.size()) sample_[j] = {time, id};
  }
  previous_ = time;
  ++records_;
}

bool StreamDetailWalk::EndFirstWalk(std::uint64_t sampledBytes,
                                    StreamDetails* d) {
  // The bytes: exact when the sample holds every record.
  d->bytesEstimated = sample_.size() < records_;
  if (d->bytesEstimated) {
    d->bytes =
        static_cast<std::uint64_t>(static_cast<double>(sampledBytes) /
                                       static_cast<double>(sample_.size()) *
                                       static_cast<double>(records_) +
                                   0.5);
  } else {
    d->bytes = sampledBytes;
  }

  d->frameInterval = 0;
  d->gaps.clear();
  d->gapCount = 0;
  if (histogram_->count() < kMinIntervalsForGaps) return false;
  const std::uint64_t median = histogram_->Median();
  d->frameInterval = static_cast<std::int64_t>(std::min<std::uint64_t>(
      median, std::numeric_limits<std::int64_t>::max()));
  constexpr auto kFactor = static_cast<std::uint64_t>(kGapFactor);
  limit_ = median > std::numeric_limits<std::uint64_t>::max() / kFactor
               ? std::numeric_limits<std::uint64_t>::max()
               : median * kFactor;
  std::uint64_t known = 0;
  counted_ = histogram_->CountAbove(limit_, &known);
  if (counted_) d->gapCount = known;
  first_ = true;
  return !(counted_ && (known == 0 || options_.maxGaps == 0));
}

bool StreamDetailWalk::AddSecond(std::int64_t time, StreamDetails* d) {
  // Up to the last gap listed when their number is known.
  if (!first_ && Distance(previous_, time) > limit_) {
    if (d->gaps.size() < options_.maxGaps) d->gaps.push_back({previous_, time});
    if (!counted_) {
      ++d->gapCount;
    } else if (d->gaps.size() == options_.maxGaps ||
               d->gaps.size() == d->gapCount) {
      return false;
    }
  }
  first_ = false;
  previous_ = time;
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo

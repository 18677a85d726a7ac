// What an open batch adds to one stream's counters (record count, first and
// last time), gathered as records are appended and written to the stream's
// row when the batch commits; both engines' writers keep one per stream.
#pragma once

#include <cstdint>

namespace Nimbo {
namespace RecordStore {

struct BatchCounters {
  std::int64_t count = 0;
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;

  void Add(std::int64_t time) {
    if (count == 0 || time < firstTime) firstTime = time;
    if (count == 0 || time > lastTime) lastTime = time;
    ++count;
  }
};

}  // namespace RecordStore
}  // namespace Nimbo

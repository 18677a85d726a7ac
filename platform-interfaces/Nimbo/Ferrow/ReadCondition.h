// ReadCondition is what the search media service asks the database to read:
// which streams, over which time range, in which direction, with which
// database options. The service builds it from a host's Command; the
// database interprets `mode`, `kind` and the options.
//
// Conditions live on the heap. The service owns the one the database accepted
// last; a database that accepts one keeps its own copy.
#pragma once

#include <cstdint>

#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {

struct ReadCondition {
  StreamSet streamSet1;
  StreamSet streamSet2;
  std::int64_t beginTime = 0;
  std::int64_t endTime = 0;
  std::int32_t direction = 1;  // nonzero: forward; 0: backward
  std::int32_t mode = -1;
  std::int32_t kind = 1;  // always 1 in conditions that the service builds
  std::int32_t optionC = 0;
  std::int32_t optionA = 0;
  std::int64_t optionB = 0;
};

}  // namespace Nimbo

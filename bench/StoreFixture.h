// Record stores for the store benchmarks, made on first use and kept in the
// cache directory (NIMBO_BENCH_CACHE_DIR, or the build's bench-cache) for
// later runs. Every store holds one video stream of `records` records, 40 ms
// apart, each one video entry of `payload` bytes (64 unless said otherwise);
// every 25th record is a key frame and carries a 40-byte codec
// configuration. Small payloads keep 10^7 records within a couple of
// gigabytes.
//
// Used from the benchmark's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Nimbo/Ferrow/StreamId.h"

namespace NimboBench {

constexpr std::size_t kSmallPayload = 64;

struct StoreFile {
  std::string path;
  std::uint64_t records = 0;
  std::size_t payload = kSmallPayload;
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
};

// The stream every benchmark store holds.
Nimbo::StreamId StoreStream();

// The store of `records` records: from the cache, or made now. False, with
// `why` set, when it cannot be had (for instance when the free disk cannot
// hold it: it is then not made).
bool GetStore(std::uint64_t records, StoreFile* store, std::string* why,
              std::size_t payload = kSmallPayload);

}  // namespace NimboBench

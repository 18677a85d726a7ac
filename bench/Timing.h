// Helpers shared by the benchmarks: a nanosecond clock for timing the
// subject and its baseline in turns within one benchmark iteration (so both
// see the same machine, cache and noise), and the common run settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <benchmark/benchmark.h>

namespace NimboBench {

using Clock = std::chrono::steady_clock;

inline double NsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

template <class F>
double TimeNs(F&& f) {
  const Clock::time_point start = Clock::now();
  f();
  return NsSince(start);
}

// Repetitions come from NIMBO_BENCH_REPETITIONS (default 5); the figures
// use the median of the repetitions.
inline int Repetitions() {
  const char* text = std::getenv("NIMBO_BENCH_REPETITIONS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 5;
}

inline benchmark::internal::Benchmark* Paired(benchmark::internal::Benchmark* b,
                                              double minTime = 0.2) {
  return b->MinTime(minTime)
      ->Repetitions(Repetitions())
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace NimboBench

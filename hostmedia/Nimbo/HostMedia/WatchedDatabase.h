// WatchedDatabase wraps the host's Ferrow::Database so that the host learns
// when a read has ended: the service registers itself as the result
// observer of the read query it gets, and the wrapper puts itself between
// the two, counting each result callback once it has returned. A read that
// ends without an end-of-stream frame (its last delivery failed) is seen to
// end all the same, so the host never waits for a frame that cannot come.
//
// Everything else passes through unchanged. The wrapped database outlives
// the wrapper; the wrapper outlives every service built on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Nimbo/Ferrow/Database.h"
#include "Nimbo/Ferrow/ReadQuery.h"

namespace Nimbo {
namespace HostMedia {

class WatchedDatabase : public Nimbo::Ferrow::Database {
 public:
  explicit WatchedDatabase(Nimbo::Ferrow::Database& inner);
  ~WatchedDatabase() override;
  WatchedDatabase(const WatchedDatabase&) = delete;
  WatchedDatabase& operator=(const WatchedDatabase&) = delete;

  int QueryInterface(const Nimbo::Guid& id,
                     Nimbo::Ferrow::Unknown** out) override;

  // Result callbacks that have returned so far.
  std::uint64_t CompletedReads() const;
  // Waits up to `timeout` for CompletedReads() to pass `count`; true once it
  // has.
  bool WaitForReadAfter(std::uint64_t count, std::chrono::milliseconds timeout);

 private:
  class WatchedQuery;
  void OnReadDone();

  Nimbo::Ferrow::Database& inner_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t completed_ = 0;                         // Guarded by mutex_.
  std::vector<std::unique_ptr<WatchedQuery>> queries_;  // Guarded by mutex_.
};

}  // namespace HostMedia
}  // namespace Nimbo

// WatchedDatabase wraps the host's Ferrow::Database so that the host learns
// when a read has ended: the service registers itself as the result
// observer of the read query it gets, and the wrapper puts itself between
// the two, counting each result callback once it has returned. A read that
// ends without an end-of-stream frame (its last delivery failed) is seen to
// end all the same, so the host never waits for a frame that cannot come.
//
// Each read query handed out gets a wrapper, owned by the WatchedDatabase
// until its Finish: the wrapped query is deleted by the database then, and
// the wrapper goes with it (at once when Finish is called on another thread,
// after the running callback has returned when Finish is called from inside
// it, on the database's thread). Nothing may be called on a query after its
// Finish, as for the database's own.
//
// Everything else passes through unchanged. The wrapped database outlives
// the wrapper; the wrapper outlives every service built on it. Any thread
// may call any member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // Wrappers of read queries not finished yet (or whose callback is still
  // returning from a Finish called inside it).
  std::size_t LiveQueries() const;

 private:
  class WatchedQuery;
  void OnReadDone();
  // Deletes `query`; with `readDone`, counts its last callback in the same
  // step, so that a waiter that sees the count sees the wrapper gone.
  void Release(WatchedQuery* query, bool readDone);

  Nimbo::Ferrow::Database& inner_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t completed_ = 0;                         // Guarded by mutex_.
  std::vector<std::unique_ptr<WatchedQuery>> queries_;  // Guarded by mutex_.
};

}  // namespace HostMedia
}  // namespace Nimbo

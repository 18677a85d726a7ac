// ReadQueryImpl is the store's Ferrow::ReadQuery: a thread of its own that
// takes the conditions handed to Query, one at a time, positions a Reader on
// each and hands it to the result observer. The semantics it keeps are those
// written in Database.h.
//
// Ownership: the Database that made it owns it. Finish called from another
// thread joins the thread and has the Database delete the query before it
// returns; called on the query's own thread (from inside a callback) it only
// ends the read, the thread closes its connection and leaves once the
// callback returns, and the Database deletes the query later (Reap).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Nimbo/Base/ThreadAnnotations.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/RecordStore/Impl/Mutex.h"
#include "Nimbo/RecordStore/Impl/Reader.h"

namespace Nimbo {
namespace RecordStore {

class Database;

class ReadQueryImpl final : public Ferrow::ReadQuery {
 public:
  // A read query on the store `path` (a file or a server name) with its
  // thread running, or null with `error` set.
  // `owner` is told (Database::Release) when Finish is done with the query.
  static std::unique_ptr<ReadQueryImpl> Create(const std::string& path,
                                               Database* owner,
                                               std::string* error);
  // Ends the read and joins. REQUIRES: not called on the query's own thread.
  ~ReadQueryImpl() override;
  ReadQueryImpl(const ReadQueryImpl&) = delete;
  ReadQueryImpl& operator=(const ReadQueryImpl&) = delete;

  // Takes effect from the next read on.
  void SetResultObserver(Ferrow::ReadQueryResultObserver* observer) override
      EXCLUDES(mutex_);
  int Query(const ReadCondition* condition) override EXCLUDES(mutex_);
  // Ends the read; from another thread it also joins and deletes the
  // query: the caller must not touch it afterwards.
  void Finish() override EXCLUDES(mutex_);

  // Whether the query was finished on its own thread and that thread has
  // left (its connection is closed): the Database may delete it, and
  // joining no longer waits for a callback. A query finished from another
  // thread is never reapable: that Finish joins and releases it itself.
  bool Reapable() const {
    return leftToOwner_.load(std::memory_order_acquire) &&
           exited_.load(std::memory_order_acquire);
  }

 private:
  ReadQueryImpl(std::unique_ptr<Reader> reader, Database* owner);
  // Ends the running read and drops a pending one; false when Finish was
  // called before.
  bool Stop() EXCLUDES(mutex_);
  // Whether Run has a read to take or is to leave.
  bool HasWork() const REQUIRES(mutex_) {
    return finishing_ || pending_.has_value();
  }
  void Run() EXCLUDES(mutex_);

  std::unique_ptr<Reader> reader_;  // Used on thread_ only, until joined.
  Database* const owner_;

  Mutex mutex_;  // Never held across a callback or a database call.
  std::condition_variable wake_;
  Ferrow::ReadQueryResultObserver* observer_ GUARDED_BY(mutex_) = nullptr;
  std::optional<ReadCondition> pending_ GUARDED_BY(mutex_);
  std::uint64_t pendingGeneration_ GUARDED_BY(mutex_) = 0;
  bool finishing_ GUARDED_BY(mutex_) = false;
  // Bumped under mutex_ by every accepted Query and by Finish; read without
  // the lock by the running read, which ends once it moved on.
  std::atomic<std::uint64_t> generation_{0};

  std::atomic<bool> exited_{false};  // set by thread_ as its last step
  // Set by a Finish on thread_ itself, before the thread leaves.
  std::atomic<bool> leftToOwner_{false};

  std::thread thread_;        // Joined by Finish or by the destructor.
  std::thread::id threadId_;  // Written before any other thread sees it.
};

}  // namespace RecordStore
}  // namespace Nimbo

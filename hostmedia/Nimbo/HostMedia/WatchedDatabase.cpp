#include "Nimbo/HostMedia/WatchedDatabase.h"

#include <atomic>
#include <thread>

namespace Nimbo {
namespace HostMedia {

using Nimbo::ReadCondition;
using Nimbo::Ferrow::ReadQuery;
using Nimbo::Ferrow::ReadQueryResult;
using Nimbo::Ferrow::ReadQueryResultObserver;

class WatchedDatabase::WatchedQuery : public ReadQuery,
                                      public ReadQueryResultObserver {
 public:
  WatchedQuery(WatchedDatabase& owner, ReadQuery& inner)
      : owner_(owner), inner_(inner) {}

  void SetResultObserver(ReadQueryResultObserver* observer) override {
    observer_.store(observer);
    inner_.SetResultObserver(observer != nullptr ? this : nullptr);
  }
  int Query(const ReadCondition* condition) override {
    return inner_.Query(condition);
  }
  // The wrapped query is gone once this returns (or, from inside its
  // callback, once the callback has returned); so is this wrapper.
  void Finish() override {
    if (callbackThread_.load() == std::this_thread::get_id()) {
      // Inside our own callback, on the database's thread: the database
      // ends the read without waiting for it, and the callback, on its way
      // out, releases this wrapper.
      finishedInCallback_ = true;
      inner_.Finish();
      return;
    }
    // Elsewhere: the database's Finish waits for a running callback, and no
    // callback comes after it.
    inner_.Finish();
    owner_.Release(this, false);  // deletes this
  }

  // Called on the database's thread.
  int OnDatabaseQueryResultStream(ReadQueryResult* result) override {
    callbackThread_.store(std::this_thread::get_id());
    ReadQueryResultObserver* observer = observer_.load();
    const int rc =
        observer != nullptr ? observer->OnDatabaseQueryResultStream(result) : 0;
    callbackThread_.store(std::thread::id());
    if (finishedInCallback_) {
      owner_.Release(this, true);  // deletes this
    } else {
      owner_.OnReadDone();
    }
    return rc;
  }

 private:
  WatchedDatabase& owner_;
  ReadQuery& inner_;
  std::atomic<ReadQueryResultObserver*> observer_{nullptr};
  // The thread inside OnDatabaseQueryResultStream, if any; read by Finish on
  // any thread.
  std::atomic<std::thread::id> callbackThread_{};
  // Set and read on the database's thread only, within one callback.
  bool finishedInCallback_ = false;
};

WatchedDatabase::WatchedDatabase(Nimbo::Ferrow::Database& inner)
    : inner_(inner) {}

WatchedDatabase::~WatchedDatabase() = default;

int WatchedDatabase::QueryInterface(const Nimbo::Guid& id,
                                    Nimbo::Ferrow::Unknown** out) {
  Nimbo::Ferrow::Unknown* unknown = nullptr;
  const int rc = inner_.QueryInterface(id, &unknown);
  if (rc != 0) return rc;
  ReadQuery* query = ReadQuery::FromUnknown(unknown);
  if (query == nullptr) {
    *out = unknown;
    return rc;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  queries_.push_back(std::make_unique<WatchedQuery>(*this, *query));
  *out = queries_.back().get();
  return 0;
}

std::uint64_t WatchedDatabase::CompletedReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

bool WatchedDatabase::WaitForReadAfter(std::uint64_t count,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return done_.wait_for(lock, timeout, [&] { return completed_ > count; });
}

std::size_t WatchedDatabase::LiveQueries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_.size();
}

// Both notify under the lock: a waiter that has seen the count may destroy
// this WatchedDatabase (its service is gone) while the database's thread
// is still on its way out, which must touch nothing of it after the unlock.
void WatchedDatabase::OnReadDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++completed_;
  done_.notify_all();
}

void WatchedDatabase::Release(WatchedQuery* query, bool readDone) {
  std::unique_ptr<WatchedQuery> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& q : queries_) {
      if (q.get() != query) continue;
      gone = std::move(q);
      q = std::move(queries_.back());
      queries_.pop_back();
      break;
    }
    if (readDone) {
      ++completed_;
      done_.notify_all();
    }
  }
  // `gone` is deleted here, outside the lock; it refers to nothing of this.
}

}  // namespace HostMedia
}  // namespace Nimbo

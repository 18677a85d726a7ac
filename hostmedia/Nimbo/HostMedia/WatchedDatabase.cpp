#include "Nimbo/HostMedia/WatchedDatabase.h"

#include <atomic>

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
  void Finish() override { inner_.Finish(); }

  // Called on the database's thread.
  int OnDatabaseQueryResultStream(ReadQueryResult* result) override {
    ReadQueryResultObserver* observer = observer_.load();
    const int rc =
        observer != nullptr ? observer->OnDatabaseQueryResultStream(result) : 0;
    owner_.OnReadDone();
    return rc;
  }

 private:
  WatchedDatabase& owner_;
  ReadQuery& inner_;
  std::atomic<ReadQueryResultObserver*> observer_{nullptr};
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

void WatchedDatabase::OnReadDone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++completed_;
  }
  done_.notify_all();
}

}  // namespace HostMedia
}  // namespace Nimbo

// ReadQueryImpl is the store's Ferrow::ReadQuery: a thread of its own that
// takes the conditions handed to Query, one at a time, positions a Reader on
// each and hands it to the result observer. The semantics it keeps are those
// written in Database.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/RecordStore/Impl/Reader.h"

namespace Nimbo {
namespace RecordStore {

class ReadQueryImpl final : public Ferrow::ReadQuery {
 public:
  // A read query on the store at `path` with its thread running, or null
  // with `error` set.
  static std::unique_ptr<ReadQueryImpl> Create(const std::string& path,
                                               std::string* error);
  // Finishes and joins. REQUIRES: not called on the query's own thread.
  ~ReadQueryImpl() override;
  ReadQueryImpl(const ReadQueryImpl&) = delete;
  ReadQueryImpl& operator=(const ReadQueryImpl&) = delete;

  // Takes effect from the next read on.
  void SetResultObserver(Ferrow::ReadQueryResultObserver* observer) override;
  int Query(const ReadCondition* condition) override;
  void Finish() override;

 private:
  explicit ReadQueryImpl(std::unique_ptr<Reader> reader);
  void Run();

  std::unique_ptr<Reader> reader_;  // Used on thread_ only.

  std::mutex mutex_;  // Never held across a callback or an SQLite call.
  std::condition_variable wake_;
  Ferrow::ReadQueryResultObserver* observer_ = nullptr;  // Guarded by mutex_.
  std::optional<ReadCondition> pending_;                 // Guarded by mutex_.
  std::uint64_t pendingGeneration_ = 0;                  // Guarded by mutex_.
  bool finishing_ = false;                               // Guarded by mutex_.
  // Bumped under mutex_ by every accepted Query and by Finish; read without
  // the lock by the running read, which ends once it moved on.
  std::atomic<std::uint64_t> generation_{0};

  std::mutex joinMutex_;      // Serialises joins of thread_.
  std::thread thread_;        // Guarded by joinMutex_ after construction.
  std::thread::id threadId_;  // Written before any other thread sees it.
};

}  // namespace RecordStore
}  // namespace Nimbo

// An in-memory database for the delivery benchmarks: its read query accepts
// every condition and keeps a copy; the benchmark itself plays the
// database's thread and calls the registered observer with a MemoryResult.
// Nothing is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Nimbo/Base/SerialBuffer.h"
#include "Nimbo/Ferrow/Database.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/Ferrow/StreamRecord.h"

namespace NimboBench {

// Hands out `count` records; `recordAt(i)` gives record i, which must stay
// valid until the next ReadRecord.
class MemoryResult : public Nimbo::Ferrow::ReadQueryResult {
 public:
  using RecordAt =
      std::function<const Nimbo::Ferrow::StreamRecord&(std::uint64_t)>;
  MemoryResult(std::uint64_t count, RecordAt recordAt)
      : count_(count), recordAt_(std::move(recordAt)) {}
  ~MemoryResult() override = default;

  int ReadRecord(Nimbo::SerialBuffer& buffer) override;
  int MoveNext() override;

 private:
  std::uint64_t count_;
  RecordAt recordAt_;
  std::uint64_t next_ = 0;
};

class MemoryDatabase : public Nimbo::Ferrow::Database,
                       private Nimbo::Ferrow::ReadQuery {
 public:
  MemoryDatabase() = default;
  ~MemoryDatabase() override = default;

  int QueryInterface(const Nimbo::Guid& id,
                     Nimbo::Ferrow::Unknown** out) override;

  // Runs `result` through the registered observer, as the database's thread
  // would. Returns false when no observer is registered.
  bool Deliver(Nimbo::Ferrow::ReadQueryResult& result);

 private:
  void SetResultObserver(
      Nimbo::Ferrow::ReadQueryResultObserver* observer) override {
    observer_ = observer;
  }
  int Query(const Nimbo::ReadCondition* condition) override;
  void Finish() override { observer_ = nullptr; }

  Nimbo::Ferrow::ReadQueryResultObserver* observer_ = nullptr;
  Nimbo::ReadCondition condition_;
};

}  // namespace NimboBench

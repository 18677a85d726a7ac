/*
 * Replays a counted run of in-memory records. Query merely stores its condition; records start to
 * flow when Deliver hands a result to the registered observer.
 */
#include "MemoryDatabase.h"

#include <new>

#include "Nimbo/Base/ResultCode.h"

namespace NimboBench {

// Reading does not advance: repeated calls yield the same record until MoveNext.
int MemoryResult::ReadRecord(Nimbo::SerialBuffer& buffer) {
  if (next_ >= count_) return Nimbo::DbRecordFailure;
  if (buffer.GetSize() < sizeof(Nimbo::Ferrow::StreamRecord) &&
      !buffer.Resize(sizeof(Nimbo::Ferrow::StreamRecord))) {
    return Nimbo::DbRecordFailure;
  }
  new (buffer.GetBuffer()) Nimbo::Ferrow::StreamRecord(recordAt_(next_));
  return 0;
}

// With three records, successive calls return 0, 0, then DbNoMoreRecords.
int MemoryResult::MoveNext() {
  ++next_;
  return next_ < count_ ? 0 : Nimbo::DbNoMoreRecords;
}

int MemoryDatabase::QueryInterface(const Nimbo::Guid& id,
                                   Nimbo::Ferrow::Unknown** out) {
  // ReadQuery is a private base, so callers obtain it here.
  if (out == nullptr || id != Nimbo::Ferrow::kReadQueryInterfaceId) return 1;
  *out = static_cast<Nimbo::Ferrow::ReadQuery*>(this);
  return 0;
}

int MemoryDatabase::Query(const Nimbo::ReadCondition* condition) {
  if (condition == nullptr) return 1;
  condition_ = *condition;
  return 0;
}

bool MemoryDatabase::Deliver(Nimbo::Ferrow::ReadQueryResult& result) {
  if (observer_ == nullptr) return false;
  observer_->OnDatabaseQueryResultStream(&result);
  return true;
}

}  // namespace NimboBench

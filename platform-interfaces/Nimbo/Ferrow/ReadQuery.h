// The database's read-query interface: a ReadQuery takes read conditions and
// delivers their results, one record at a time, on the database's own thread
// to the ReadQueryResultObserver registered with it.
//
// What the search media service relies on:
//  - Query neither calls the observer nor waits for a running
//    OnDatabaseQueryResultStream: the service calls it under its lock.
//  - An accepted condition is copied: the database keeps its own copy, and
//    the service deletes its condition when the next one is accepted.
//  - OnDatabaseQueryResultStream is called for one result at a time, never
//    for two at once (the service has one record buffer).
//  - After Finish returns the database makes no further call to the observer.
#pragma once

#include "Nimbo/Base/Guid.h"
#include "Nimbo/Base/SerialBuffer.h"
#include "Nimbo/Ferrow/ReadCondition.h"
#include "Nimbo/Ferrow/Unknown.h"

namespace Nimbo {
namespace Ferrow {

// {90BE5588-79DA-4C61-94D1-3AA60DDF074D}, in the in-memory layout.
inline constexpr Guid kReadQueryInterfaceId = {
    {0x88, 0x55, 0xBE, 0x90, 0xDA, 0x79, 0x61, 0x4C, 0x94, 0xD1, 0x3A, 0xA6,
     0x0D, 0xDF, 0x07, 0x4D}};

// One result stream, positioned on a record.
class ReadQueryResult {
 public:
  // 0: `buffer` now starts with the current record as a StreamRecord, valid
  // until the next call. DbRecordFailure ends the stream with a failure; any
  // other nonzero value makes the reader skip the record.
  virtual int ReadRecord(SerialBuffer& buffer) = 0;
  // 0: a next record is current. DbNoMoreRecords is the normal end,
  // DbRecordFailure an end with a failure; any other nonzero value also ends
  // the reading.
  virtual int MoveNext() = 0;

 protected:
  virtual ~ReadQueryResult() = default;
};

class ReadQueryResultObserver {
 public:
  // Called on the database's thread for the result of an accepted query;
  // `result` is valid for this call only. Returns 0.
  virtual int OnDatabaseQueryResultStream(ReadQueryResult* result) = 0;

 protected:
  virtual ~ReadQueryResultObserver() = default;
};

class ReadQuery : public Unknown {
 public:
  const Guid& GetInterfaceId() const override { return kReadQueryInterfaceId; }

  // The receiver of results; null unregisters it.
  virtual void SetResultObserver(ReadQueryResultObserver* observer) = 0;
  // Starts reading what `condition` selects; 0 means accepted. The database
  // copies the condition and never keeps `condition` itself.
  virtual int Query(const ReadCondition* condition) = 0;
  // Ends the running read; no call to the observer after it returns.
  virtual void Finish() = 0;

  // `unknown` as a ReadQuery, or null when it is null or another interface.
  static ReadQuery* FromUnknown(Unknown* unknown) {
    if (unknown == nullptr) return nullptr;
    if (unknown->GetInterfaceId() != kReadQueryInterfaceId) return nullptr;
    return static_cast<ReadQuery*>(unknown);
  }
};

}  // namespace Ferrow
}  // namespace Nimbo

// Reads the streams table as StreamSummary values, for the writer and the
// database alike, and the record-level details of Database::DescribeStreams.
// Called on the thread that uses the connection.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Record.h"

namespace Nimbo {
namespace RecordStore {

// Every stream in StreamId order. False (with `error` naming the file) on an
// SQLite error or a stream row that does not decode.
bool ReadStreamList(sqlite3* db, const std::string& path,
                    std::vector<StreamSummary>* streams, std::string* error);

// Every stream in StreamId order with its bytes, frame interval and gaps
// (see Database::DescribeStreams), read in one read transaction. REQUIRES:
// no transaction is open on `db`.
bool ReadStreamDetails(sqlite3* db, const std::string& path,
                       const StreamDetailOptions& options,
                       std::vector<StreamDetails>* streams, std::string* error);

// Database::MeasureRange, in one read transaction. REQUIRES: no transaction
// is open on `db`.
bool MeasureRange(sqlite3* db, const std::string& path,
                  const std::vector<StreamId>& streams, std::int64_t from,
                  std::int64_t to, RangeSize* size, std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo

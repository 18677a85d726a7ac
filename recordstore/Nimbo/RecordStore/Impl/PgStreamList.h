// Reads a server store's streams table as StreamSummary values, for the
// writer and the database alike, and the record-level details of
// Database::DescribeStreams. Called on the thread that uses the connection.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Record.h"

namespace Nimbo {
namespace RecordStore {

// Every stream in StreamId order. False (with `error` naming the store) on
// a server error or a stream row that does not decode. Inside a transaction
// it reads as the transaction sees.
bool PgReadStreamList(PGconn* conn, const std::string& name,
                      std::vector<StreamSummary>* streams, std::string* error);

// Every stream in StreamId order with its bytes, frame interval and gaps
// (see Database::DescribeStreams), all from one snapshot (a REPEATABLE READ
// READ ONLY transaction, also on a hot standby). REQUIRES: no transaction is
// open on `conn`.
bool PgReadStreamDetails(PGconn* conn, const std::string& name,
                         const StreamDetailOptions& options,
                         std::vector<StreamDetails>* streams,
                         std::string* error);

// Database::MeasureRange, from one snapshot (a REPEATABLE READ READ ONLY
// transaction). REQUIRES: no transaction is open on `conn`.
bool PgMeasureRange(PGconn* conn, const std::string& name,
                    const std::vector<StreamId>& streams, std::int64_t from,
                    std::int64_t to, RangeSize* size, std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo

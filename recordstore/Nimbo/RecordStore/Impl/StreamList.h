// Reads the streams table as StreamSummary values, for the writer and the
// database alike.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "Nimbo/RecordStore/Record.h"

namespace Nimbo {
namespace RecordStore {

// Every stream in StreamId order. False (with `error` naming the file) on an
// SQLite error or a stream row that does not decode.
bool ReadStreamList(sqlite3* db, const std::string& path,
                    std::vector<StreamSummary>* streams, std::string* error);

}  // namespace RecordStore
}  // namespace Nimbo

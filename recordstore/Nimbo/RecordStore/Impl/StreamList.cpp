#include "Nimbo/RecordStore/Impl/StreamList.h"

#include "Nimbo/RecordStore/Impl/Sqlite.h"

namespace Nimbo {
namespace RecordStore {

bool ReadStreamList(sqlite3* db, const std::string& path,
                    std::vector<StreamSummary>* streams, std::string* error) {
  streams->clear();
  Statement s = Prepare(db, path,
                        "SELECT sid, name, codec, record_count, first_time,"
                        " last_time FROM streams ORDER BY sid",
                        error);
  if (!s) return false;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = s.get();
    if (sqlite3_column_type(row, 0) != SQLITE_BLOB ||
        sqlite3_column_bytes(row, 0) != 17) {
      SetError(error, path + ": a stream row with a malformed stream id");
      streams->clear();
      return false;
    }
    StreamSummary summary;
    const auto* sid =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 0));
    for (int i = 0; i < 16; ++i) summary.info.id.guid.bytes[i] = sid[i];
    summary.info.id.index = sid[16];
    const auto* name =
        reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    if (name != nullptr) {
      summary.info.name.assign(
          name, static_cast<std::size_t>(sqlite3_column_bytes(row, 1)));
    }
    const auto* codec =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 2));
    const int codecSize = sqlite3_column_bytes(row, 2);
    if (codec != nullptr) summary.info.codec.assign(codec, codec + codecSize);
    const std::int64_t count = sqlite3_column_int64(row, 3);
    summary.recordCount = count > 0 ? static_cast<std::uint64_t>(count) : 0;
    if (summary.recordCount != 0) {
      summary.firstTime = sqlite3_column_int64(row, 4);
      summary.lastTime = sqlite3_column_int64(row, 5);
    }
    streams->push_back(std::move(summary));
  }
  if (rc != SQLITE_DONE) {
    SetError(error, SqliteError(path, "cannot read the streams", db));
    streams->clear();
    return false;
  }
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo

#include "Nimbo/RecordStore/Database.h"

#include <utility>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/Ferrow/ReadQuery.h"
#include "Nimbo/RecordStore/Impl/ReadQueryImpl.h"
#include "Nimbo/RecordStore/Impl/Reader.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Impl/StoreLog.h"
#include "Nimbo/RecordStore/Impl/StreamList.h"

namespace Nimbo {
namespace RecordStore {

Database::Database(std::string path) : path_(std::move(path)) {}

Database::~Database() {
  std::vector<std::unique_ptr<ReadQueryImpl>> queries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queries.swap(queries_);
  }
  queries.clear();  // each finishes and joins
}

std::unique_ptr<Database> Database::Open(const std::string& path,
                                         std::string* error) {
  // A reader checks the file and that every read's statements can be
  // prepared on it.
  if (!Reader::Open(path, error)) return nullptr;
  return std::unique_ptr<Database>(new Database(path));
}

int Database::QueryInterface(const Guid& id, Ferrow::Unknown** out) {
  if (out == nullptr) return ResultInvalidArgument;
  if (id != Ferrow::kReadQueryInterfaceId) return StoreNoInterface;
  std::string error;
  std::unique_ptr<ReadQueryImpl> query = ReadQueryImpl::Create(path_, &error);
  if (!query) {
    NIMBO_STORE_FAILURE(error);
    return DbRecordFailure;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  queries_.push_back(std::move(query));
  *out = queries_.back().get();
  return 0;
}

bool Database::ListStreams(std::vector<StreamSummary>* streams,
                           std::string* error) {
  Connection db = OpenStore(path_, OpenFor::kReading, error);
  if (!db) return false;
  return ReadStreamList(db.get(), path_, streams, error);
}

}  // namespace RecordStore
}  // namespace Nimbo

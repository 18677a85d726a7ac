#include "Nimbo/RecordStore/Impl/ReadQueryImpl.h"

#include <new>
#include <system_error>
#include <utility>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Record.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

ReadQueryImpl::ReadQueryImpl(std::unique_ptr<Reader> reader, Database* owner)
    : reader_(std::move(reader)), owner_(owner) {}

std::unique_ptr<ReadQueryImpl> ReadQueryImpl::Create(const std::string& path,
                                                     Database* owner,
                                                     std::string* error) {
  std::unique_ptr<Reader> reader = OpenReader(path, error);
  if (!reader) return nullptr;
  std::unique_ptr<ReadQueryImpl> q(new ReadQueryImpl(std::move(reader), owner));
  try {
    q->thread_ = std::thread([raw = q.get()] { raw->Run(); });
  } catch (const std::system_error& e) {
    SetError(error, StoreDisplayName(path) +
                        ": cannot start a reading thread: " + e.what());
    return nullptr;
  }
  q->threadId_ = q->thread_.get_id();
  return q;
}

ReadQueryImpl::~ReadQueryImpl() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void ReadQueryImpl::SetResultObserver(
    Ferrow::ReadQueryResultObserver* observer) {
  MutexLock lock(mutex_);
  observer_ = observer;
}

int ReadQueryImpl::Query(const ReadCondition* condition) {
  if (condition == nullptr) return StoreBadCondition;
  std::optional<ReadCondition> copy;
  try {
    copy.emplace(*condition);
  } catch (const std::bad_alloc&) {
    return ResultNoMemory;
  }
  {
    MutexLock lock(mutex_);
    if (finishing_) return StoreFinished;
    pending_ = std::move(copy);
    pendingGeneration_ =
        generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  wake_.notify_one();
  return 0;
}

bool ReadQueryImpl::Stop() {
  {
    MutexLock lock(mutex_);
    if (finishing_) return false;
    finishing_ = true;
    pending_.reset();
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  wake_.notify_one();
  return true;
}

void ReadQueryImpl::Finish() {
  if (!Stop()) return;
  // On the query's own thread (a host that destroys its service from inside
  // a callback) the read ends when the callback returns; the thread then
  // closes the connection and leaves, and the Database reaps the query.
  if (std::this_thread::get_id() == threadId_) {
    leftToOwner_.store(true, std::memory_order_release);
    return;
  }
  thread_.join();
  owner_->Release(this);  // deletes this
}

void ReadQueryImpl::Run() {
  for (;;) {
    ReadCondition condition;
    std::uint64_t generation = 0;
    Ferrow::ReadQueryResultObserver* observer = nullptr;
    {
      MutexLock lock(mutex_);
      while (!HasWork()) lock.Wait(wake_);
      if (finishing_) break;
      condition = std::move(*pending_);
      pending_.reset();
      generation = pendingGeneration_;
      observer = observer_;
    }
    reader_->Start(condition, &generation_, generation);
    // A read that another Query (or Finish) superseded while it was being
    // positioned is dropped without a callback.
    if (observer != nullptr &&
        generation_.load(std::memory_order_acquire) == generation) {
      observer->OnDatabaseQueryResultStream(reader_.get());
    }
    reader_->End();
  }
  // The connection and its cache go now, not when the query is deleted.
  reader_.reset();
  exited_.store(true, std::memory_order_release);
}

}  // namespace RecordStore
}  // namespace Nimbo

/*
 * Makes stores for the tests, fills and queries them, and collects what a query delivers. A name
 * from FreshStoreName goes to OpenWriter, records come from MakeRecord, and OpenQuery registers an
 * observer such as ReadCollector, which copies out what the database hands over. RunSql goes round
 * the store's classes and picks SQLite or PostgreSQL by the name. Paths from FreshStorePath are
 * noted in one program-wide list and removed at exit. ReadCollector and Gate are used by the
 * test's thread and the database's at once, so a mutex guards the state both touch and a condition
 * variable signals its changes.
 */
#include "store_test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Nimbo/Base/ResultCode.h"
#include "Nimbo/RecordStore/StoreName.h"

#include <sqlite3.h>

#ifdef NIMBO_PG_TESTS
#include <libpq-fe.h>

#include "PgCluster.h"
#endif

namespace Nimbo {
namespace test {

namespace {

// Removes the stores the tests made when the test program ends (a forked
// writer that is killed or leaves with _exit removes nothing).
class MadeStores {
 public:
  ~MadeStores() {
    for (const std::string& path : paths_) {
      // The error_code overload reports failure without throwing; an exception leaving this
      // destructor would end the program.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      for (const char* suffix : {"-wal", "-shm"}) {
        std::remove((path + suffix).c_str());
      }
    }
  }
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(path);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

MadeStores gMadeStores;

}  // namespace

std::unique_ptr<RecordStore::Writer> OpenWriter(
    const std::string& name, RecordStore::Writer::OpenMode mode,
    std::string* error, int lockTimeoutMs) {
  RecordStore::Writer::Options options;
  options.lockTimeoutMs = lockTimeoutMs;
  // The size check comes first because size() - 3 would wrap around on a shorter name and make
  // compare throw. Any other name, a server store's included, gets kSegments.
  const bool file =
      name.size() >= 3 && name.compare(name.size() - 3, 3, ".db") == 0;
  options.form = file ? RecordStore::Writer::Form::kSingleFile
                      : RecordStore::Writer::Form::kSegments;
  return RecordStore::Writer::Open(name, mode, options, error);
}

std::string FreshStorePath(const std::string& tag, bool folder) {
  // With the process id, this keeps paths apart both within one program and between test programs
  // that run in parallel.
  static std::atomic<int> counter{0};
  const testing::TestInfo* info =
      testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) +
                                           "." + info->name()
                                     : "none";
  // Parameterised tests have slashes in their names, which would read as folders that do not
  // exist: "Engine/StreamDetailsTest" becomes "Engine_StreamDetailsTest".
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string path = testing::TempDir() + "nimbo-" + name + "-" + tag +
                           "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++) +
                           (folder ? ".store" : ".db");
  std::error_code ec;
  // Process ids come round again, so a killed earlier run may have left a store at this very path.
  std::filesystem::remove_all(path, ec);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::remove((path + suffix).c_str());
  }
  gMadeStores.Add(path);
  return path;
}

namespace {
const char* NameOf(Engine engine) {
  switch (engine) {
    case Engine::kSqlite:
      return "sqlite";
    case Engine::kSegments:
      return "segments";
    case Engine::kPostgresql:
      return "postgresql";
  }
  return "?";
}
}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Engine.
void PrintTo(Engine engine, std::ostream* out) { *out << NameOf(engine); }

std::string EngineName(const testing::TestParamInfo<Engine>& info) {
  return NameOf(info.param);
}

std::string EngineMissing(Engine engine) {
  if (engine != Engine::kPostgresql) return "";
#ifdef NIMBO_PG_TESTS
  return PgCluster::Missing();
#else
  return "built without PostgreSQL's client library (libpq-dev)";
#endif
}

std::string FreshStoreName(Engine engine, const std::string& tag) {
  if (engine == Engine::kSegments) return FreshStorePath(tag, true);
  if (engine == Engine::kSqlite) return FreshStorePath(tag);
#ifdef NIMBO_PG_TESTS
  PgCluster* cluster = PgCluster::Shared();
  return cluster != nullptr ? cluster->FreshDatabase() : "";
#else
  ADD_FAILURE() << EngineMissing(engine);
  return "";
#endif
}

void EngineTest::SetUp() {
  const std::string missing = EngineMissing(GetParam());
  // GTEST_SKIP returns from this function only; a derived SetUp carries on after the call unless
  // it checks IsSkipped().
  if (!missing.empty()) GTEST_SKIP() << missing;
}

namespace {

bool RunSqliteSql(const std::string& name, const std::string& sql,
                  const std::vector<std::vector<std::uint8_t>>& blobs,
                  std::string* value, std::string* error) {
  sqlite3* db = nullptr;
  // A store folder's index.
  const std::string file =
      std::filesystem::is_directory(name) ? name + "/index.sqlite" : name;
  // Without SQLITE_OPEN_CREATE a missing store is an error here, not a new empty database.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    *error = name + ": " + sqlite3_errmsg(db);
    // SQLite hands out a handle even when opening fails, and it has to be closed after its message
    // was read.
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* s = nullptr;
  // Only the first statement of `sql` is compiled; the null last argument drops whatever follows
  // it.
  bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < blobs.size(); ++i) {
    // A null pointer would bind NULL, not an empty blob.
    static const std::uint8_t kEmpty = 0;
    // SQLite numbers parameters from 1, so blobs[0] is ?1.
    ok = sqlite3_bind_blob(s, static_cast<int>(i + 1),
                           blobs[i].empty() ? &kEmpty : blobs[i].data(),
                           static_cast<int>(blobs[i].size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
  }
  int step = SQLITE_ROW;
  // Steps to the end even after the value is taken, so that an error in a later row still makes
  // the call fail. With no row at all, *value keeps what the caller had in it.
  while (ok && (step = sqlite3_step(s)) == SQLITE_ROW) {
    if (value != nullptr) {
      const unsigned char* text = sqlite3_column_text(s, 0);
      *value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      value = nullptr;  // the first row only
    }
  }
  ok = ok && step == SQLITE_DONE;
  // The message belongs to the connection, so it is read before the statement and the connection
  // go away.
  if (!ok) *error = name + ": " + sql + ": " + sqlite3_errmsg(db);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return ok;
}

#ifdef NIMBO_PG_TESTS
bool RunPostgresqlSql(const std::string& name, const std::string& sql,
                      const std::vector<std::vector<std::uint8_t>>& blobs,
                      std::string* value, std::string* error) {
  PGconn* conn = PQconnectdb(name.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = name + ": " + PQerrorMessage(conn);
    // A failed connection still owns memory that PQfinish has to free.
    PQfinish(conn);
    return false;
  }
  // Three parallel arrays, one entry per parameter. `values` points into `blobs`, which must stay
  // unchanged until PQexecParams returns.
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const auto& blob : blobs) {
    // A null pointer would be NULL, not an empty bytea.
    values.push_back(blob.empty() ? ""
                                  : reinterpret_cast<const char*>(blob.data()));
    lengths.push_back(static_cast<int>(blob.size()));
    formats.push_back(1);  // binary: the bytes as they are
  }
  // The null types leave it to the server to infer each parameter's type, and the final 0 asks for
  // results as text, which *value needs.
  PGresult* result =
      PQexecParams(conn, sql.c_str(), static_cast<int>(blobs.size()), nullptr,
                   values.data(), lengths.data(), formats.data(), 0);
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) {
    *error = name + ": " + sql + ": " + PQresultErrorMessage(result);
  } else if (value != nullptr) {
    *value = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
  }
  PQclear(result);
  PQfinish(conn);
  return ok;
}
#endif

}  // namespace

bool RunSql(const std::string& name, const std::string& sql,
            const std::vector<std::vector<std::uint8_t>>& blobs,
            std::string* value, std::string* error) {
  if (!RecordStore::IsServerStoreName(name)) {
    return RunSqliteSql(name, sql, blobs, value, error);
  }
#ifdef NIMBO_PG_TESTS
  return RunPostgresqlSql(name, sql, blobs, value, error);
#else
  *error = EngineMissing(Engine::kPostgresql);
  return false;
#endif
}

StreamId MakeStreamId(std::uint8_t first, std::uint8_t index) {
  StreamId id;
  // Tests tell streams apart by this byte; the fixed last byte keeps the guid from being all zeros
  // even when `first` is 0.
  id.guid.bytes[0] = first;
  id.guid.bytes[15] = 0xA5;
  id.index = index;
  return id;
}

std::vector<std::uint8_t> PayloadFor(const StreamId& id, std::int64_t time) {
  // Length varies with the time, so that sizes differ from record to record
  // (times before the epoch too: the remainder is taken as non-negative).
  const std::int64_t step = (time % 7 + 7) % 7;
  // From 16 to 34 bytes. For time -1 the remainder is -1, step is (-1 + 7) % 7 = 6 and the length
  // is 16 + 18 = 34.
  std::vector<std::uint8_t> p(16 + static_cast<std::size_t>(step) * 3);
  p[0] = id.guid.bytes[0];
  p[1] = id.index;
  // The whole time, lowest byte first, in bytes 2 to 9; the shift is done unsigned so that
  // negative times keep their bit pattern.
  for (int i = 0; i < 8; ++i) {
    p[2 + i] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(time) >> (8 * i));
  }
  for (std::size_t i = 10; i < p.size(); ++i) {
    p[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(time));
  }
  return p;
}

RecordStore::Record MakeRecord(const StreamId& id, std::int64_t time,
                               bool keyFrame) {
  RecordStore::Record r;
  r.streamId = id;
  r.baseTime = time;
  r.keyFrame = keyFrame;
  RecordStore::VideoPart v;
  v.descriptor[0] = id.guid.bytes[0];
  // The low byte of the time only: 300 gives 44. Times 256 apart share it, and the payload tells
  // them apart.
  v.descriptor[47] = static_cast<std::uint8_t>(time);
  v.data = PayloadFor(id, time);
  r.video.push_back(std::move(v));
  RecordStore::ExtraPart e;
  e.data = {1, 2, 3};
  r.extra.push_back(std::move(e));
  return r;
}

int ReadCollector::OnDatabaseQueryResultStream(
    Ferrow::ReadQueryResult* result) {
  RecordHook hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
    if (running_ > maxRunning_) maxRunning_ = running_;
    // The hook is copied so that it runs without the mutex. It may then block at a Gate or call
    // Reads() while the test's thread asks InCallback(); holding the lock would deadlock them.
    hook = hook_;
  }
  SeenRead read;
  for (;;) {
    // Zero means a record is in the buffer. DbRecordFailure ends the read, and any other status
    // keeps no record and moves on to the next.
    int status = result->ReadRecord(buffer_);
    if (status == 0) {
      const auto* r =
          reinterpret_cast<const Ferrow::StreamRecord*>(buffer_.GetBuffer());
      SeenRecord seen;
      seen.streamId = r->streamId;
      seen.baseTime = r->baseTime;
      seen.keyFrame = (r->flags & Ferrow::StreamRecord::kKeyFrame) != 0;
      if (r->videoCount != 0) {
        const Ferrow::VideoEntry& v = r->videoEntries[0];
        // Copied out, since the next ReadRecord reuses buffer_.
        seen.videoPayload.assign(v.data, v.data + v.length);
      }
      read.records.push_back(std::move(seen));
      if (hook) hook(read.records.size() - 1);
    } else if (status == DbRecordFailure) {
      read.endCode = status;
      break;
    }
    status = result->MoveNext();
    if (status != 0) {
      read.endCode = status;
      break;
    }
  }
  // Storing the read and lowering running_ under one lock means that a test woken by WaitForReads
  // does not still see this callback as running.
  std::lock_guard<std::mutex> lock(mutex_);
  reads_.push_back(std::move(read));
  --running_;
  changed_.notify_all();
  return 0;
}

// A callback already under way keeps the hook it copied at its start; the new one applies from the
// next callback.
void ReadCollector::SetRecordHook(RecordHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<SeenRead> ReadCollector::Reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

bool ReadCollector::WaitForReads(std::size_t n,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts all reads since the collector was made, not those since this call.
  return changed_.wait_for(lock, timeout, [&] { return reads_.size() >= n; });
}

bool ReadCollector::InCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ != 0;
}

int ReadCollector::MaxConcurrentCallbacks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxRunning_;
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Never reset, so a later Arrive passes straight through.
  open_ = true;
  changed_.notify_all();
}

void Gate::Arrive() {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_ = true;
  // Both sides wait on the same condition variable for different flags, hence notify_all. The wait
  // then releases the mutex, which lets WaitArrived and Open in.
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_; });
}

bool Gate::WaitArrived(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return arrived_; });
}

OpenedQuery OpenQuery(const std::string& path,
                      Ferrow::ReadQueryResultObserver* observer) {
  OpenedQuery q;
  std::string error;
  q.database = RecordStore::Database::Open(path, &error);
  EXPECT_TRUE(q.database) << error;
  // The failure is already recorded; the caller gets a null database and query and must check
  // before using them.
  if (!q.database) return q;
  Ferrow::Unknown* unknown = nullptr;
  EXPECT_EQ(q.database->QueryInterface(Ferrow::kReadQueryInterfaceId, &unknown),
            0);
  q.query = Ferrow::ReadQuery::FromUnknown(unknown);
  EXPECT_NE(q.query, nullptr);
  if (q.query != nullptr) q.query->SetResultObserver(observer);
  return q;
}

bool RunUnprivileged(const std::function<void()>& body, std::string* why) {
  if (::geteuid() != 0) {
    // Runs in this process, so its failures count directly. In the forked child below, changes the
    // body makes to captured variables are lost to the parent.
    body();
    return true;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    // The group goes first, because a process that has given up root may no longer change it. Exit
    // code 77 tells the parent that the body never ran.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    body();
    // _exit flushes no stdio buffers, so the child's failure messages would be lost. It also skips
    // destructors, which leaves the stores for the parent to remove.
    std::fflush(stdout);
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    *why = "running as root, and root cannot become nobody here";
    return false;
  }
  // GoogleTest's failures stay in the child's memory; its exit status is what carries them into
  // this test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the unprivileged child failed (its output is above)";
  return true;
}

bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `done` is asked before the clock, so a condition that already holds succeeds even with a zero
  // timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ReadCondition MakeCondition(std::vector<StreamId> set1,
                            std::vector<StreamId> set2, std::int64_t begin,
                            std::int64_t end, bool forward, std::int32_t mode) {
  ReadCondition c;
  c.streamSet1.insert(set1.begin(), set1.end());
  c.streamSet2.insert(set2.begin(), set2.end());
  c.beginTime = begin;
  c.endTime = end;
  c.direction = forward ? 1 : 0;
  c.mode = mode;
  return c;
}

}  // namespace test
}  // namespace Nimbo

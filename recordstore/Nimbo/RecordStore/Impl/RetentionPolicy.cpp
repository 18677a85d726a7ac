// Retention kept by the recorders (RetentionPolicy.h): the values, one
// pass under the store's retention lock, and the thread that runs passes.
#include "Nimbo/RecordStore/RetentionPolicy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Nimbo/RecordStore/Impl/Pg.h"
#include "Nimbo/RecordStore/Impl/SegmentFiles.h"
#include "Nimbo/RecordStore/Impl/Sqlite.h"
#include "Nimbo/RecordStore/Retention.h"
#include "Nimbo/RecordStore/Schema.h"
#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

namespace {

constexpr std::int64_t kDayMs = 86400000;

// Binds ?1 = sid. Rows: the live segments of that stream, newest first:
// bytes, last time.
constexpr const char kStreamSegmentsSql[] =
    "SELECT s.bytes, s.last_time FROM segments s JOIN streams t"
    " ON t.id = s.stream WHERE t.sid = ?1 AND s.state = 0"
    " ORDER BY s.last_time DESC, s.id DESC";

// Rows: the live segments of the store, oldest first, but each stream's
// newest (the one its recorder may be appending to): bytes, last time.
constexpr const char kOldestSegmentsSql[] =
    "SELECT bytes, last_time FROM segments WHERE state = 0 AND id NOT IN"
    " (SELECT max(id) FROM segments WHERE state = 0 GROUP BY stream)"
    " ORDER BY last_time, id";

// Binds ?1 = sid, ?2 = the size. Row: the time of the stream's oldest key
// frame from which on its records' bytes fit in the size (summed newest
// first); none when even its newest group does not fit. For stores that
// keep the bodies in rows (a single file; PostgreSQL as kPgSizeCutSql).
constexpr const char kRowSizeCutSql[] =
    "SELECT time FROM (SELECT r.time AS time, r.key AS key,"
    " sum(length(r.body)) OVER (ORDER BY r.time DESC, r.id DESC) AS total"
    " FROM records r JOIN streams s ON s.id = r.stream WHERE s.sid = ?1)"
    " WHERE key = 1 AND total <= ?2 ORDER BY time LIMIT 1";
constexpr const char kPgSizeCutSql[] =
    "SELECT time FROM (SELECT r.time AS time, r.key AS key,"
    " sum(octet_length(r.body)) OVER (ORDER BY r.time DESC, r.id DESC)"
    " AS total FROM records r JOIN streams s ON s.id = r.stream"
    " WHERE s.sid = $1) q WHERE key AND total <= $2 ORDER BY time LIMIT 1";

bool Fail(std::string* error, std::string text) {
  SetError(error, std::move(text));
  return false;
}

std::string Trimmed(const std::string& text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

// The file whose flock says who prunes the store.
std::string LockPath(const std::string& store) {
  return IsSegmentStorePath(store) ? store + "/retention.lock"
                                   : store + ".retention.lock";
}

// The folder whose file system holds the store.
bool FreeSpace(const std::string& store, std::uint64_t* free,
               std::uint64_t* total) {
  struct statvfs v;
  if (statvfs(store.c_str(), &v) != 0) return false;
  *free = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  *total = static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize;
  return true;
}

// An exclusive flock taken without waiting; released when it goes.
class RetentionLock {
 public:
  // False, with `error` empty, when another process holds it.
  bool Take(const std::string& store, std::string* error) {
    const std::string path = LockPath(store);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return Fail(error, path + ": cannot open the retention lock");
    return flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~RetentionLock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
  }

 private:
  int fd_ = -1;
};

bool PruneTo(const std::string& store, std::int64_t before,
             const std::vector<StreamId>& streams, RetentionPass* pass,
             std::string* error) {
  PruneOptions options;
  options.streams = streams;
  // Short chunks: a recorder's commit waits for one at most.
  options.chunkRecords = 500;
  // A pass that meets the store locked for longer gives up its turn (the
  // next comes in seconds) rather than hold up its recorder's stop.
  options.lockTimeoutMs = 1000;
  PruneResult result;
  const bool ok = Prune(store, before, options, &result, error);
  pass->removed += result.removed;
  return ok;
}

// The time before which the stream `id` keeps at most `keep` bytes of
// whole segments, or INT64_MIN when it fits.
bool SizeCut(sqlite3* db, const std::string& store, const StreamId& id,
             std::uint64_t keep, std::int64_t* before, std::string* error) {
  *before = INT64_MIN;
  Statement s = Prepare(db, store, kStreamSegmentsSql, error);
  if (!s) return false;
  std::uint8_t sid[17];
  EncodeStreamId(id, sid);
  sqlite3_bind_blob(s.get(), 1, sid, 17, SQLITE_STATIC);
  std::uint64_t sum = 0;
  bool newest = true;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    sum += static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
    // The newest segment stays: its recorder appends to it.
    if (sum > keep && !newest) {
      const std::int64_t last = sqlite3_column_int64(s.get(), 1);
      *before = last < INT64_MAX ? last + 1 : last;
      return true;
    }
    newest = false;
  }
  if (rc != SQLITE_DONE) {
    return Fail(error, SqliteError(store, "cannot read the segments", db));
  }
  return true;
}

// The time before which the store's oldest segments add up to `need`
// bytes, or INT64_MIN when nothing can go.
bool FloorCut(sqlite3* db, const std::string& store, std::uint64_t need,
              std::int64_t* before, std::string* error) {
  *before = INT64_MIN;
  Statement s = Prepare(db, store, kOldestSegmentsSql, error);
  if (!s) return false;
  std::uint64_t sum = 0;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    sum += static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
    const std::int64_t last = sqlite3_column_int64(s.get(), 1);
    *before = last < INT64_MAX ? last + 1 : last;
    if (sum >= need) break;
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    return Fail(error, SqliteError(store, "cannot read the segments", db));
  }
  return true;
}

// As SizeCut, for a store that keeps its bodies in rows: records before
// the oldest key frame from which on the stream fits go.
bool RowSizeCut(const std::string& store, const StreamId& id,
                std::uint64_t keep, std::int64_t* before, std::string* error) {
  *before = INT64_MIN;
  std::uint8_t sid[17];
  EncodeStreamId(id, sid);
  const std::int64_t limit = keep > static_cast<std::uint64_t>(INT64_MAX)
                                 ? INT64_MAX
                                 : static_cast<std::int64_t>(keep);
  if (IsServerStoreName(store)) {
    PgConnection conn = PgConnect(store, error);
    if (!conn) return false;
    PgParams p;
    p.Bytes(sid, 17).Int64(limit);
    PgResult r =
        PgExec(conn.get(), StoreDisplayName(store),
               "cannot read the stream's sizes", kPgSizeCutSql, &p, error);
    if (!r) return false;
    if (PQntuples(r.get()) == 1 && !PgGetInt64(r.get(), 0, 0, before)) {
      return Fail(error, StoreDisplayName(store) +
                             ": a time that does not "
                             "decode");
    }
    return true;
  }
  Connection db = OpenStore(store, OpenFor::kReading, error);
  if (!db) return false;
  Statement s = Prepare(db.get(), store, kRowSizeCutSql, error);
  if (!s) return false;
  sqlite3_bind_blob(s.get(), 1, sid, 17, SQLITE_STATIC);
  sqlite3_bind_int64(s.get(), 2, limit);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    *before = sqlite3_column_int64(s.get(), 0);
  } else if (rc != SQLITE_DONE) {
    return Fail(error,
                SqliteError(store, "cannot read the stream's sizes", db.get()));
  }
  return true;
}

// The ids of every stream of the store.
bool StreamIds(const std::string& store, std::vector<StreamId>* ids,
               std::string* error) {
  const auto add = [ids](const void* blob, std::size_t size) {
    if (size != 17) return;
    const auto* sid = static_cast<const std::uint8_t*>(blob);
    StreamId id;
    for (int i = 0; i < 16; ++i) id.guid.bytes[i] = sid[i];
    id.index = sid[16];
    ids->push_back(id);
  };
  if (IsServerStoreName(store)) {
    PgConnection conn = PgConnect(store, error);
    if (!conn) return false;
    PgResult r =
        PgExec(conn.get(), StoreDisplayName(store), "cannot read the streams",
               "SELECT sid FROM streams", nullptr, error);
    if (!r) return false;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
      const std::uint8_t* sid = nullptr;
      std::size_t size = 0;
      if (PgGetBytes(r.get(), row, 0, &sid, &size)) add(sid, size);
    }
    return true;
  }
  Connection db = OpenStore(store, OpenFor::kReading, error);
  if (!db) return false;
  Statement s = Prepare(db.get(), store, "SELECT sid FROM streams", error);
  if (!s) return false;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    add(sqlite3_column_blob(s.get(), 0),
        static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
  }
  return true;
}

}  // namespace

bool ParseKeepDays(const std::string& text, std::int64_t* days,
                   std::string* error) {
  const std::string t = Trimmed(text);
  char* end = nullptr;
  errno = 0;
  const long long n = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
  if (t.empty() || errno != 0 || *end != '\0' || n < 1 || n > 36500) {
    return Fail(error, "--keep-days '" + text +
                           "' is not a whole number of days from 1 to 36500");
  }
  *days = n;
  return true;
}

bool ParseRetentionSize(const std::string& text, std::uint64_t* bytes,
                        std::string* error) {
  const std::string t = Trimmed(text);
  const std::string what =
      "'" + text + "' is not a size (bytes, or a number with K, M, G or T)";
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])))) {
    return Fail(error, what);
  }
  char* end = nullptr;
  errno = 0;
  const double n = std::strtod(t.c_str(), &end);
  if (errno != 0 || !std::isfinite(n) || n <= 0) return Fail(error, what);
  std::string unit = Trimmed(end);
  for (char& c : unit) c = static_cast<char>(std::toupper(c));
  double scale = 0;
  if (unit.empty() || unit == "B") {
    scale = 1;
  } else {
    static const char kUnits[] = "KMGT";
    const char* u = unit.size() <= 3 ? std::strchr(kUnits, unit[0]) : nullptr;
    const std::string rest = unit.substr(1);
    if (u == nullptr || *u == '\0' ||
        !(rest.empty() || rest == "B" || rest == "IB")) {
      return Fail(error, what);
    }
    scale = std::ldexp(1.0, 10 * static_cast<int>(u - kUnits + 1));
  }
  const double v = n * scale;
  if (v < 1 || v > 9.0e18) return Fail(error, what);
  *bytes = static_cast<std::uint64_t>(v);
  return true;
}

bool ParseMinFree(const std::string& text, RetentionPolicy* policy,
                  std::string* error) {
  const std::string t = Trimmed(text);
  if (t == "auto") {
    policy->minFree = kAutoMinFreeCap;
    policy->minFreePercent = kAutoMinFreePercent;
    return true;
  }
  if (!t.empty() && t.back() == '%') {
    const std::string n = Trimmed(t.substr(0, t.size() - 1));
    char* end = nullptr;
    const long p = n.empty() ? 0 : std::strtol(n.c_str(), &end, 10);
    if (n.empty() || *end != '\0' || p < 1 || p > 50) {
      return Fail(error,
                  "--min-free '" + text + "' is not a share from 1% to 50%");
    }
    policy->minFree = 0;
    policy->minFreePercent = static_cast<int>(p);
    return true;
  }
  std::uint64_t bytes = 0;
  if (!ParseRetentionSize(t, &bytes, error)) {
    SetError(error, "--min-free " + *error + ", a share (\"5%\") or auto");
    return false;
  }
  policy->minFree = bytes;
  policy->minFreePercent = 0;
  return true;
}

std::uint64_t MinFreeBytes(const RetentionPolicy& policy,
                           std::uint64_t totalBytes) {
  if (policy.minFreePercent <= 0) return policy.minFree;
  const std::uint64_t share =
      totalBytes / 100 * static_cast<std::uint64_t>(policy.minFreePercent);
  // A percentage with a size is the smaller of the two (auto).
  return policy.minFree > 0 ? std::min(share, policy.minFree) : share;
}

bool CheckRetention(const std::string& storeName, const RetentionPolicy& policy,
                    std::string* error) {
  const bool server = IsServerStoreName(storeName);
  struct stat st;
  // A missing store is made as a folder by its first commit.
  const bool singleFile =
      !server && stat(storeName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if ((policy.minFree > 0 || policy.minFreePercent > 0) &&
      (server || singleFile)) {
    return Fail(error, StoreDisplayName(storeName) +
                           ": --min-free needs a store folder, where removed "
                           "records free the disk; copy this store into one "
                           "with nimbo-search migrate");
  }
  return true;
}

bool ApplyRetention(const std::string& storeName,
                    const std::vector<StreamId>& streams,
                    const RetentionPolicy& policy, std::int64_t nowMs,
                    std::uint64_t reserveBytes, RetentionPass* pass,
                    std::string* error) {
  *pass = RetentionPass();
  if (!CheckRetention(storeName, policy, error)) return false;
  const bool server = IsServerStoreName(storeName);
  RetentionLock lock;
  if (!server) {
    std::string lockError;
    if (!lock.Take(storeName, &lockError)) {
      if (lockError.empty()) return true;  // another recorder prunes
      return Fail(error, lockError);
    }
  }
  pass->ran = true;
  std::uint64_t freeBefore = 0, total = 0;
  const bool folder = !server && IsSegmentStorePath(storeName);
  if (folder) FreeSpace(storeName, &freeBefore, &total);

  if (policy.keepDays > 0 && nowMs > INT64_MIN + policy.keepDays * kDayMs) {
    if (!PruneTo(storeName, nowMs - policy.keepDays * kDayMs, streams, pass,
                 error)) {
      return false;
    }
  }
  std::vector<StreamId> each = streams;
  if (policy.keepBytes > 0 && each.empty() &&
      !StreamIds(storeName, &each, error)) {
    return false;
  }
  if (!folder && policy.keepBytes > 0) {
    // The bodies' bytes, summed over the stream's rows.
    for (const StreamId& id : each) {
      std::int64_t before = INT64_MIN;
      if (!RowSizeCut(storeName, id, policy.keepBytes, &before, error)) {
        return false;
      }
      if (before != INT64_MIN &&
          !PruneTo(storeName, before, {id}, pass, error)) {
        return false;
      }
    }
  }
  if (folder && policy.keepBytes > 0) {
    Connection db = OpenStore(storeName, OpenFor::kReading, error);
    if (!db) return false;
    for (const StreamId& id : each) {
      std::int64_t before = INT64_MIN;
      if (!SizeCut(db.get(), storeName, id, policy.keepBytes, &before, error)) {
        return false;
      }
      if (before != INT64_MIN &&
          !PruneTo(storeName, before, {id}, pass, error)) {
        return false;
      }
    }
  }
  if (folder && (policy.minFree > 0 || policy.minFreePercent > 0)) {
    std::uint64_t free = 0;
    if (!FreeSpace(storeName, &free, &total)) {
      return Fail(error, storeName + ": cannot read the free space");
    }
    const std::uint64_t floor = MinFreeBytes(policy, total);
    if (free < floor + reserveBytes) {
      // Down to two reserves above the floor, so that passes do not run
      // for every commit.
      const std::uint64_t need = floor + 2 * reserveBytes - free;
      Connection db = OpenStore(storeName, OpenFor::kReading, error);
      if (!db) return false;
      std::int64_t before = INT64_MIN;
      if (!FloorCut(db.get(), storeName, need, &before, error)) return false;
      db.reset();
      if (before != INT64_MIN && !PruneTo(storeName, before, {}, pass, error)) {
        return false;
      }
    }
  }
  std::uint64_t freeAfter = 0;
  if (folder && FreeSpace(storeName, &freeAfter, &total) &&
      freeAfter > freeBefore) {
    pass->freedBytes = freeAfter - freeBefore;
  }
  return true;
}

RetentionKeeper::RetentionKeeper(Options options)
    : options_(std::move(options)) {
  {
    MutexLock lock(mutex_);
    streams_ = options_.streams;
  }
  thread_ = std::thread([this] { Run(); });
}

RetentionKeeper::~RetentionKeeper() { Stop(); }

void RetentionKeeper::AddStream(const StreamId& id) {
  MutexLock lock(mutex_);
  if (std::find(streams_.begin(), streams_.end(), id) == streams_.end()) {
    streams_.push_back(id);
  }
}

void RetentionKeeper::Nudge() {
  const RetentionPolicy& p = options_.policy;
  if (p.minFree == 0 && p.minFreePercent == 0) return;
  std::uint64_t free = 0, total = 0;
  if (!FreeSpace(options_.store, &free, &total)) return;
  if (free < MinFreeBytes(p, total) + 2 * reserve_.load()) {
    MutexLock lock(mutex_);
    nudged_ = true;
    wake_.notify_all();
  }
}

void RetentionKeeper::Stop() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void RetentionKeeper::Run() {
  bool saidSingleFile = false;
  std::string lastError;
  std::uint64_t lastFree = 0;  // after the last pass
  constexpr std::chrono::seconds kRowWalkInterval{60};
  auto lastRowWalk = std::chrono::steady_clock::now() - kRowWalkInterval;
  for (;;) {
    std::vector<StreamId> streams;
    {
      MutexLock lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(options_.intervalMs);
      while (!stop_ && !nudged_ &&
             std::chrono::steady_clock::now() < deadline) {
        lock.WaitFor(wake_, deadline - std::chrono::steady_clock::now());
      }
      if (stop_) return;
      nudged_ = false;
      streams = streams_;
    }
    // Per-stream limits for a recorder whose stream is not known yet wait
    // for it, rather than applying to every stream of the store.
    RetentionPolicy policy = options_.policy;
    if (streams.empty() && options_.streamsFromCommits) {
      policy.keepDays = 0;
      policy.keepBytes = 0;
    }
    // Without segments the size is a walk over the stream's rows: once a
    // minute, not every pass.
    const auto steadyNow = std::chrono::steady_clock::now();
    if (policy.keepBytes > 0 && !IsSegmentStorePath(options_.store)) {
      if (steadyNow - lastRowWalk < kRowWalkInterval) {
        policy.keepBytes = 0;
      } else {
        lastRowWalk = steadyNow;
      }
    }
    // The reserve: twice what the free space fell by since the last pass,
    // at least 1 MiB, so that the floor holds until the next pass.
    std::uint64_t free = 0, total = 0;
    if (FreeSpace(options_.store, &free, &total)) {
      const std::uint64_t fell = lastFree > free ? lastFree - free : 0;
      reserve_ = std::max<std::uint64_t>(2 * fell, 1u << 20);
    }
    struct stat st;
    if (!IsServerStoreName(options_.store) &&
        stat(options_.store.c_str(), &st) != 0) {
      continue;  // made by the first commit
    }
    const std::int64_t now =
        options_.now ? options_.now()
                     : std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    RetentionPass pass;
    std::string error;
    const bool ok = ApplyRetention(options_.store, streams, policy, now,
                                   reserve_.load(), &pass, &error);
    if (pass.ran) ++passes_;
    if (FreeSpace(options_.store, &free, &total)) lastFree = free;
    removed_ += pass.removed;
    if (!options_.notice) continue;
    if (!ok) {
      if (error != lastError) options_.notice("retention: " + error);
      lastError = error;
      continue;
    }
    lastError.clear();
    if (pass.removed == 0) continue;
    std::string line =
        "retention: " + std::to_string(pass.removed) + " records removed";
    if (pass.freedBytes > 0) {
      line += ", " + std::to_string(pass.freedBytes >> 20) + " MiB freed";
    }
    options_.notice(line);
    if (!saidSingleFile && !IsServerStoreName(options_.store) &&
        !IsSegmentStorePath(options_.store)) {
      saidSingleFile = true;
      options_.notice(
          "retention: " + options_.store +
          " is a single file, which does not shrink (its freed pages take "
          "later records); nimbo-search migrate copies it into a store "
          "folder");
    }
  }
}

}  // namespace RecordStore
}  // namespace Nimbo

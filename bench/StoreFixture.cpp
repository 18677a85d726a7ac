/*
 * Finds or builds the benchmarks' record stores on disk. GetStore derives the file name, fills in
 * the caller's StoreFile and returns early if IsComplete accepts the file; otherwise it clears the
 * way, checks the free space and calls Make. Make writes under a temporary name and renames last,
 * so an interrupted build does not pass for a finished store.
 */
#include "StoreFixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "Nimbo/RecordStore/Database.h"
#include "Nimbo/RecordStore/Record.h"
#include "Nimbo/RecordStore/Writer.h"

namespace NimboBench {
namespace {

namespace fs = std::filesystem;
namespace RS = Nimbo::RecordStore;

// Bump when the stores' contents change, so that old caches are not used.
constexpr int kStoreVersion = 1;
constexpr std::int64_t kFirstTime = 1'700'000'000'000;  // ms since the epoch
constexpr std::int64_t kStep = 40;                      // 25 records a second
// IsComplete does not look at key frames or configurations, so changing this or kConfig needs a
// new kStoreVersion.
constexpr std::uint64_t kKeyEvery = 25;
constexpr std::size_t kConfig = 40;
constexpr std::uint64_t kBatch = 20'000;
// Measured on these stores: about 110 bytes a record besides the payload,
// with both indexes. The check asks for twice that, for the write-ahead log
// and some room.
constexpr std::uint64_t kBytesPerRecordBesidesPayload = 220;

std::string CacheDir() {
  const char* dir = std::getenv("NIMBO_BENCH_CACHE_DIR");
  // The quoted name is the environment variable, the bare one a macro with the default. A variable
  // set to nothing counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : NIMBO_BENCH_CACHE_DIR;
}

void RemoveStore(const std::string& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(path + suffix, ignored);
  }
}

// Whether the file at `path` is a complete store of `records` records.
bool IsComplete(const std::string& path, std::uint64_t records) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  std::string error;
  std::unique_ptr<RS::Database> db = RS::Database::Open(path, &error);
  if (!db) return false;
  std::vector<RS::StreamSummary> streams;
  if (!db->ListStreams(&streams, &error) || streams.size() != 1) return false;
  // Compares the stream's summary, not each record. For three records the last time must be
  // kFirstTime + 80. The payload size is not checked here; the file name tells sizes apart.
  return streams[0].recordCount == records &&
         streams[0].info.id == StoreStream() &&
         streams[0].firstTime == kFirstTime &&
         streams[0].lastTime ==
             kFirstTime + static_cast<std::int64_t>(records - 1) * kStep;
}

bool Make(const std::string& path, std::uint64_t records, std::size_t payload,
          std::string* why) {
  const std::string temporary = path + ".making";
  // A failed or interrupted run can leave this file behind, and kCreateIfMissing would open it
  // with its old contents.
  RemoveStore(temporary);
  std::string error;
  {
    // Scoped so that the writer is destroyed before the file is renamed.
    std::unique_ptr<RS::Writer> writer = RS::Writer::Open(
        temporary, RS::Writer::OpenMode::kCreateIfMissing, &error);
    if (!writer) {
      *why = error;
      return false;
    }
    RS::StreamInfo info;
    info.id = StoreStream();
    info.name = "bench video";
    if (!writer->AddStream(info, &error)) {
      *why = error;
      return false;
    }
    std::vector<std::uint8_t> config(kConfig);
    for (std::size_t i = 0; i < kConfig; ++i) {
      config[i] = static_cast<std::uint8_t>(i);
    }
    const std::vector<std::uint8_t> block =
        RS::MakeConfigBlock(config.data(), config.size());

    // One record is reused throughout; the loop changes just its time, key flag, extra entries and
    // first payload byte.
    RS::Record record;
    record.streamId = StoreStream();
    record.video.resize(1);
    record.video[0].data.resize(payload);
    // 50,000 records go in as batches of 20,000, 20,000 and 10,000.
    for (std::uint64_t i = 0; i < records; i += kBatch) {
      if (!writer->BeginBatch(&error)) {
        *why = error;
        return false;
      }
      const std::uint64_t end = std::min(records, i + kBatch);
      for (std::uint64_t n = i; n < end; ++n) {
        record.baseTime = kFirstTime + static_cast<std::int64_t>(n) * kStep;
        record.keyFrame = n % kKeyEvery == 0;
        // Without this, a key frame's configuration would carry over to the records after it.
        record.extra.clear();
        if (record.keyFrame) {
          record.extra.push_back({Nimbo::Ferrow::kExtraCodecConfig, block});
        }
        // An empty payload has no first byte to write.
        if (payload != 0)
          record.video[0].data[0] = static_cast<std::uint8_t>(n);
        if (!writer->Append(record, &error)) {
          *why = error;
          return false;
        }
      }
      if (!writer->CommitBatch(&error)) {
        *why = error;
        return false;
      }
    }
  }
  std::error_code ec;
  // The temporary file is in the same directory, so this is a plain rename within it.
  fs::rename(temporary, path, ec);
  if (ec) {
    *why = "cannot rename " + temporary + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

// This id is part of the stored contents: change it and IsComplete rejects every store made
// before.
Nimbo::StreamId StoreStream() {
  Nimbo::StreamId id;
  for (int i = 0; i < 16; ++i) {
    id.guid.bytes[i] = static_cast<std::uint8_t>(0xB0 + i);
  }
  id.index = 0;
  return id;
}

bool GetStore(std::uint64_t records, StoreFile* store, std::string* why,
              std::size_t payload) {
  const std::string dir = CacheDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *why = "cannot make " + dir + ": " + ec.message();
    return false;
  }
  // 1000 records give store-v1-1000.nrs at the default payload and store-v1-1000x256.nrs at 256
  // bytes.
  store->path =
      dir + "/store-v" + std::to_string(kStoreVersion) + "-" +
      std::to_string(records) +
      (payload == kSmallPayload ? "" : "x" + std::to_string(payload)) + ".nrs";
  // Filled in before the file is known to exist, so after a failure these fields describe a store
  // that may not be there.
  store->records = records;
  store->payload = payload;
  store->firstTime = kFirstTime;
  store->lastTime = kFirstTime + static_cast<std::int64_t>(records - 1) * kStep;
  if (IsComplete(store->path, records)) return true;
  // Removed before the space is measured, so that the room it frees counts.
  RemoveStore(store->path);

  const fs::space_info space = fs::space(dir, ec);
  // At 64 bytes a record needs 2 * 64 + 220 = 348 bytes, so 10^7 records ask for 3.48 GB.
  const std::uint64_t needed =
      records * (2 * payload + kBytesPerRecordBesidesPayload);
  // If the free space cannot be read, the store is not made and the message shows 0.00 GB free.
  if (ec || space.available < needed) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "not made: needs about %.2f GB of disk, %.2f GB free in %s",
                  needed / 1e9, ec ? 0.0 : space.available / 1e9, dir.c_str());
    *why = text;
    return false;
  }
  std::fprintf(stderr, "making a store of %llu records of %zu bytes in %s\n",
               static_cast<unsigned long long>(records), payload,
               store->path.c_str());
  return Make(store->path, records, payload, why);
}

}  // namespace NimboBench

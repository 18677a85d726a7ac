// The player page's export: the video and audio of some streams over a range
// as an MP4, made as nimbo-search makes its clips (a forward search of the
// range on the host media library's SearchSession, streamed into its
// Exporter's muxer; streams that no codec record describes go through a
// frames file first, as there), in a private temporary folder under the
// temporary directory. The clip's size is bounded before anything is read or
// written: the store's record lengths over the range (Database::MeasureRange)
// are an upper bound of it. The clip is handed over as an open file whose
// folder is already removed, so that the disk space goes with the last reader
// and a killed server leaves at most a folder that RemoveStaleExportFolders
// removes at the next start. Blocking; the server runs it on a worker. Free
// functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {
namespace RecordStore {
class Database;
}
}  // namespace Nimbo

namespace nimbo_server {

struct ExportRequest {
  std::vector<Nimbo::StreamId> streams;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// The longest range one export takes unless the server is told otherwise
// (ServerSettings::maxExportMs), and the most streams it takes (the largest
// clip is the server's setting too).
constexpr std::int64_t kDefaultMaxExportMs = 60 * 60 * 1000;
constexpr std::size_t kMaxExportStreams = 4;

// What the MP4 adds to the media of its records, at most: its header and
// sample tables. Each sample's table entries (at most 32 bytes) are fewer
// than its entry head in the record (24 bytes for audio, 52 for video), so
// a fixed allowance covers the rest (the file and track headers, codec
// configurations).
constexpr std::uint64_t kClipOverheadBytes = std::uint64_t{1} << 20;

// The query's values: streams "ID,ID" (1 to kMaxExportStreams, as in
// messages), from and to in milliseconds since the epoch, from < to, at
// most `maxMs` apart. False with one sentence in `error` that says what to
// do instead.
bool ParseExportRequest(std::string_view streams, std::string_view from,
                        std::string_view to, std::int64_t maxMs,
                        ExportRequest* request, std::string* error);

// "1 hour", "10 minutes", "90 seconds": a limit in words.
std::string DurationWords(std::int64_t ms);

enum class ExportResult { kOk, kNothing, kTooLarge, kFailed };

// The temporary directory: $TMPDIR, else /tmp.
std::string DefaultTempDir();

// A finished clip: an open file of `size` bytes whose name is gone. The
// holder owns `fd` (closed by the destructor unless released). Not copyable.
class ExportedClip {
 public:
  ExportedClip() = default;
  ExportedClip(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~ExportedClip();
  ExportedClip(ExportedClip&& other) noexcept;
  ExportedClip& operator=(ExportedClip&& other) noexcept;
  ExportedClip(const ExportedClip&) = delete;
  ExportedClip& operator=(const ExportedClip&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Hands the file over; the caller closes it.
  int Release();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Exports the request from `store` (whose name is `storePath`; the search
// opens its own connection), the streams' names as the clip's title, into a
// folder "nimbo-export-<pid>-XXXXXX" of `tempDir`, refusing with kTooLarge,
// before any read, a range whose records hold more than `maxBytes` with the
// clip's overhead. Not kOk: `error` is a sentence for the client that names no
// path (kFailed: `detail` says why, for the log). Throws only what allocation
// throws.
ExportResult ExportClipFile(Nimbo::RecordStore::Database& store,
                            const std::string& storePath,
                            const ExportRequest& request,
                            std::uint64_t maxBytes, const std::string& tempDir,
                            ExportedClip* clip, std::string* error,
                            std::string* detail);

// Removes the folders of `tempDir` named as ExportClipFile names them whose
// process is gone (a server killed during an export leaves its folder);
// another live server's folders, and every other name, stay. Returns how
// many it removed.
std::size_t RemoveStaleExportFolders(const std::string& tempDir);

}  // namespace nimbo_server

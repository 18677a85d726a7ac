// The player page's export: the video and audio of some streams over a range
// as an MP4, made as nimbo-search makes its clips (a search of the range on
// the host media library's SearchSession, written to a frames file, remuxed
// by its Exporter), in a private temporary folder that is removed after.
// Blocking; the server runs it on a worker. Free functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"

namespace nimbo_server {

struct ExportRequest {
  std::vector<Nimbo::StreamId> streams;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// Longest range and most streams one export takes, and the largest clip.
constexpr std::int64_t kMaxExportMs = 10 * 60 * 1000;
constexpr std::size_t kMaxExportStreams = 4;
constexpr std::size_t kMaxExportBytes = std::size_t{256} << 20;

// The query's values: streams "ID,ID" (1 to kMaxExportStreams, as in
// messages), from and to in milliseconds since the epoch, from < to, at
// most kMaxExportMs apart. False with one sentence in `error`.
bool ParseExportRequest(std::string_view streams, std::string_view from,
                        std::string_view to, ExportRequest* request,
                        std::string* error);

enum class ExportResult { kOk, kNothing, kTooLarge, kFailed };

// Searches `storePath` for the request and puts the clip's bytes in `clip`.
// Not kOk: `error` says why (kNothing: the range holds no key frame or
// audio).
ExportResult ExportClipBytes(const std::string& storePath,
                             const ExportRequest& request, std::string* clip,
                             std::string* error);

}  // namespace nimbo_server

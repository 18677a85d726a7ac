// A site's configuration: the TOML file that `nimbo-server --config` reads,
// naming the store, the listen address, the token file and the cameras to
// record. Every fault is found at load, each said as "FILE:LINE: what is
// wrong", so that a daemon refuses a bad file at its start (or keeps the
// configuration it runs on a reload). A URL is said only without its user
// name, password and query (InputText), and text that is no well-formed
// URL without what comes up to its last '@': no message shows a password.
// A URL's scheme is kept in lower case. Relative paths (the store, the
// token file, a camera's file) are read from the configuration's folder.
//
//   store = "/var/lib/nimbo-server/site.db"   # or a postgresql:// name
//   listen = "127.0.0.1:8080"                 # optional
//   token-file = "/etc/nimbo-server/token"    # optional
//   min-free = "auto"    # optional: a floor of free space (a size, "5%",
//                        # or auto: 5 %, at most 4 GiB); a store folder only
//   [[camera]]
//   name = "door"                   # shown everywhere in place of its id
//   url = "rtsp://user:pw@192.0.2.10/stream1"
//   second-url = "rtsp://192.0.2.10/stream2"  # optional, lower resolution
//   id = "GUID"                     # optional, else derived from the name
//   motion = true                   # optional: analyse its motion
//   keep-days = 30                  # optional
//   keep-size = "200 GB"            # optional
//
// A camera's stream id, when not given, is derived from its name (a fixed
// 128-bit FNV-1a hash, CameraStreamId): it stays the same for ever without
// the daemon writing into its configuration (which may be read-only), and a
// camera keeps its recording across restarts and reloads. Renaming a camera
// starts a new stream unless the old id is written as `id`. The second URL
// records into the same id with index 1.
//
// `url` may also name a file (a path, read from the configuration's folder
// when relative, or file:///PATH), which is played at its own rate and
// looped (RecordRequest::loop): a site that runs without cameras, for
// demos. It must exist at load.
//
// `motion = true`: the camera's motion is analysed (RecordRequest::motion)
// on its second stream when it has one (a smaller picture costs less to
// decode), else on its first, and recorded into the motion stream of its
// first stream (MotionStreamOf: its id with index 128), as
// `nimbo-search record --motion` of the first stream would.
//
// Plain data; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"

namespace nimbo_server {

struct CameraConfig {
  std::string name;
  std::string url;
  std::string secondUrl;  // empty: none
  Nimbo::StreamId stream;
  bool idGiven = false;  // `stream` was written in the file
  bool motion = false;
  std::int64_t keepDays = 0;    // 0: not set
  std::uint64_t keepBytes = 0;  // 0: not set
  std::string keepSize;         // as written
  int line = 0;                 // where its table starts
};

// Whether a reload must restart the camera's recorders (its sources, ids,
// name or motion changed); retention alone does not.
bool SameRecording(const CameraConfig& a, const CameraConfig& b);

struct SiteConfig {
  std::string path;  // the file it was read from
  std::string store;
  std::string listen;     // empty: not set
  std::string tokenFile;  // empty: not set
  int tokenFileLine = 0;
  std::string minFree;  // as written; empty: not set (RetentionPolicy.h)
  std::vector<CameraConfig> cameras;
};

// Reads and checks `path`. False with `error` (one line per fault, each
// "PATH:LINE: ...") when it cannot be read or holds a fault.
bool LoadSiteConfig(const std::string& path, SiteConfig* config,
                    std::string* error);
// The same on `text`, said to come from `path`.
bool ParseSiteConfig(std::string_view text, const std::string& path,
                     SiteConfig* config, std::string* error);

// The stream id of a camera named `name` that gives no id.
Nimbo::StreamId CameraStreamId(const std::string& name);

// "200 GB", "1.5 TiB", "1000000" (bytes). False when it is not a size.
bool ParseByteSize(const std::string& text, std::uint64_t* bytes);

}  // namespace nimbo_server

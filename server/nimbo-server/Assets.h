// The player page's files, embedded in the binary at build time from
// server/assets (EmbedAssets.cmake writes the table): GET / and /assets/NAME
// serve them from memory, so no path on disk is reachable from a URL.
// Constant data; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbo_server {

struct Asset {
  std::string_view name;         // the file's name, e.g. "player.js"
  std::string_view contentType;  // for the Content-Type header
  const unsigned char* data;
  std::size_t size;
  std::string_view Body() const {
    return {reinterpret_cast<const char*>(data), size};
  }
};

// The asset named `name`, or null.
const Asset* FindAsset(std::string_view name);

// All assets, in the order of their names' paths: [AssetsBegin(),
// AssetsEnd()).
const Asset* AssetsBegin();
const Asset* AssetsEnd();

}  // namespace nimbo_server

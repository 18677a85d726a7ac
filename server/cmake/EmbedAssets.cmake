# Writes OUTPUT, a C++ file that holds every file of ASSETS (a ;-list of
# paths) as a byte array in nimbo_server's asset table (nimbo-server/Assets.h):
# the page is part of the binary, and no path on disk is reachable from a URL.
#   cmake -DOUTPUT=Assets.cpp -DASSETS="a.html|b.js" -P EmbedAssets.cmake
# (the list is |-separated: a ; would split the custom command's argument).
string(REPLACE "|" ";" ASSETS "${ASSETS}")
set(body "")
set(table "")
set(n 0)
foreach(path IN LISTS ASSETS)
  get_filename_component(name "${path}" NAME)
  get_filename_component(ext "${path}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".txt" OR name MATCHES "^LICENSE")
    set(type "text/plain; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type for asset ${name}")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "constexpr unsigned char kAsset${n}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", kAsset${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by EmbedAssets.cmake from server/assets; do not edit.
#include \"nimbo-server/Assets.h\"

namespace nimbo_server {
namespace {
${body}
const Asset kAssets[] = {
${table}};
}  // namespace

const Asset* AssetsBegin() { return kAssets; }
const Asset* AssetsEnd() { return kAssets + sizeof kAssets / sizeof kAssets[0]; }

const Asset* FindAsset(std::string_view name) {
  for (const Asset& asset : kAssets) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

}  // namespace nimbo_server
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")

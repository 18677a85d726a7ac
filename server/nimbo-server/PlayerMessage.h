// The player page's control messages: one JSON object per WebSocket text
// message, parsed and validated into a PlayerCommand before anything of it
// reaches a session. Every field is checked (type, range, count); unknown
// types and fields are refused. Free functions on values; any thread.
//
//   {"type":"play","streams":["{GUID}:0"],"from":T,"to":T,
//    "direction":1,"keyFramesOnly":false}
//   {"type":"seek","from":T,"to":T}
//   {"type":"add","streams":[...]}     {"type":"remove","streams":[...]}
//   {"type":"pause"}   {"type":"resume"}
//   {"type":"ack","bytes":N,"read":R,"shown":T}
//
// T: milliseconds since the Unix epoch, 1 to kMaxTime. "direction" 1 reads
// forward (from <= to), 0 backward (from >= to). "bytes": how many bytes of
// binary messages the page has consumed since the socket opened; "read" and
// "shown" (optional, together): the read whose picture is on screen and its
// recording time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbo/Ferrow/StreamId.h"

namespace nimbo_server {

// Longest message the parser takes, and most streams in one message.
constexpr std::size_t kMaxMessageBytes = 16 * 1024;
constexpr std::size_t kMaxStreamsPerMessage = 16;
// 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kMaxTime = 253402300799999;

struct PlayerCommand {
  enum class Type { kPlay, kSeek, kAdd, kRemove, kPause, kResume, kAck };
  Type type = Type::kPause;
  std::vector<Nimbo::StreamId> streams;  // play, add, remove: 1 or more
  std::int64_t from = 0;                 // play, seek
  std::int64_t to = 0;                   // play, seek
  std::int32_t direction = 1;            // play: 1 forward, 0 backward
  bool keyFramesOnly = false;            // play
  std::uint64_t bytes = 0;               // ack
  std::uint64_t read = 0;                // ack: 0 when not given
  std::int64_t shown = 0;                // ack, with read
};

// Parses one message. False, with one sentence in `error` that says what is
// wrong, for anything that is not a valid message.
bool ParsePlayerMessage(std::string_view text, PlayerCommand* command,
                        std::string* error);

// "{GUID}:INDEX" (the Guid's text with braces, INDEX 0 to 255), the form
// that messages and /api/streams use.
std::string StreamIdText(const Nimbo::StreamId& id);
bool ParseStreamIdText(std::string_view text, Nimbo::StreamId* id);

}  // namespace nimbo_server

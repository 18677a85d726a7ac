// MediaMessage is one binary message for the player page (MediaPackager.h
// has their kinds), in the two parts that the server writes as one
// WebSocket message without joining them: `head`, the JSON header's length
// (4 bytes, little-endian) and the header, and `payload`, the media bytes
// (a fragment as the muxer wrote it, or a copy of a frame's). The message
// owns both; a writer keeps it alive until its write has completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbo_server {

struct MediaMessage {
  std::string head;
  std::vector<std::uint8_t> payload;

  // The head for `header`, with the payload as it is.
  static MediaMessage Make(const std::string& header,
                           std::vector<std::uint8_t> payload) {
    MediaMessage message;
    message.head.reserve(4 + header.size());
    const auto length = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) {
      message.head.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    }
    message.head += header;
    message.payload = std::move(payload);
    return message;
  }

  std::size_t size() const { return head.size() + payload.size(); }
  // The bytes the page receives.
  std::string Joined() const {
    std::string all = head;
    all.append(payload.begin(), payload.end());
    return all;
  }
};

}  // namespace nimbo_server

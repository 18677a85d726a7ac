// MediaMessage is one binary message for the player page (MediaPackager.h
// has their kinds), in the two parts that the server writes as one
// WebSocket message without joining them: `head`, the JSON header's length
// (4 bytes, little-endian) and the header, and `payload`, the media bytes
// (a fragment as the muxer wrote it, or a copy of a frame's). The message
// owns both; a writer keeps it alive until its write has completed. A
// payload taken from a session's PayloadPool goes back to it when the
// message is destroyed, on whichever thread that is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nimbo-server/PayloadPool.h"

namespace nimbo_server {

struct MediaMessage {
  std::string head;
  std::vector<std::uint8_t> payload;
  // Where the payload goes back to (none: it is freed).
  std::shared_ptr<PayloadPool> pool;

  MediaMessage() = default;
  MediaMessage(MediaMessage&& other) noexcept = default;
  MediaMessage& operator=(MediaMessage&& other) noexcept {
    Recycle();
    head = std::move(other.head);
    payload = std::move(other.payload);
    pool = std::move(other.pool);
    return *this;
  }
  MediaMessage(const MediaMessage&) = delete;
  MediaMessage& operator=(const MediaMessage&) = delete;
  ~MediaMessage() { Recycle(); }

  // The head for `header`, with the payload as it is.
  static MediaMessage Make(const std::string& header,
                           std::vector<std::uint8_t> payload,
                           std::shared_ptr<PayloadPool> pool = nullptr) {
    MediaMessage message;
    message.head.reserve(4 + header.size());
    const auto length = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) {
      message.head.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    }
    message.head += header;
    message.payload = std::move(payload);
    message.pool = std::move(pool);
    return message;
  }

  std::size_t size() const { return head.size() + payload.size(); }
  // The bytes the page receives.
  std::string Joined() const {
    std::string all = head;
    all.append(payload.begin(), payload.end());
    return all;
  }

 private:
  void Recycle() {
    if (pool) pool->Give(std::move(payload));
    pool.reset();
  }
};

}  // namespace nimbo_server

// Attacks ParsePlayerMessage, the parser of the player page's control
// messages, with arbitrary text. A refused message must come with a sentence;
// an accepted one must hold only values that a session may hand to the
// service.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "nimbo-server/PlayerMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace nimbo_server;
  // A copy of exactly the input's size: a read past it is a report.
  const std::string text(reinterpret_cast<const char*>(data), size);
  PlayerCommand command;
  std::string error;
  if (!ParsePlayerMessage(std::string_view(text), &command, &error)) {
    FUZZ_CHECK(!error.empty() && error.back() == '.');
    return 0;
  }
  using Type = PlayerCommand::Type;
  const bool named = command.type == Type::kPlay ||
                     command.type == Type::kAdd ||
                     command.type == Type::kRemove;
  FUZZ_CHECK(named ? !command.streams.empty() &&
                         command.streams.size() <= kMaxStreamsPerMessage
                   : command.streams.empty());
  if (command.type == Type::kPlay || command.type == Type::kSeek) {
    FUZZ_CHECK(command.from >= 1 && command.from <= kMaxTime);
    FUZZ_CHECK(command.to >= 1 && command.to <= kMaxTime);
  }
  if (command.type == Type::kPlay) {
    FUZZ_CHECK(command.direction == 0 || command.direction == 1);
    FUZZ_CHECK(command.direction == 1 ? command.from <= command.to
                                      : command.from >= command.to);
  }
  for (const Nimbo::StreamId& id : command.streams) {
    Nimbo::StreamId back;
    FUZZ_CHECK(ParseStreamIdText(StreamIdText(id), &back) && back == id);
  }
  return 0;
}

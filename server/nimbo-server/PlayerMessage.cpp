/*
 * Turns one text message from the page into a PlayerCommand, or into one sentence that says why it
 * was refused. ParsePlayerMessage bounds the length and parses the JSON; ParseObject then finds
 * the type in kTypes, refuses fields that the type does not list, and reads the rest field by
 * field. Each check ends the parse with false at the first fault. The command is built in a local
 * and moved out at the end, so a refused message leaves the caller's command as it was.
 */
#include "nimbo-server/PlayerMessage.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

namespace nimbo_server {
namespace {

using Json = nlohmann::json;
using Type = PlayerCommand::Type;

struct TypeName {
  const char* name;
  Type type;
  // An initializer_list only refers to its elements; they last here because kTypes itself is a
  // static object initialised with braces.
  std::initializer_list<const char*> fields;  // besides "type"
};

// A row lists the fields a type may have, not those it must have: ParseObject enforces the
// required ones. A new type needs a row here and a case in its switch.
const TypeName kTypes[] = {
    {"play",
     Type::kPlay,
     {"streams", "from", "to", "direction", "keyFramesOnly"}},
    {"seek", Type::kSeek, {"from", "to"}},
    {"add", Type::kAdd, {"streams"}},
    {"remove", Type::kRemove, {"streams"}},
    {"pause", Type::kPause, {}},
    {"resume", Type::kResume, {}},
    {"ack", Type::kAck, {"bytes", "read", "shown"}},
};

// Returns false so that a caller can report and leave in one statement; `error` must not be null.
bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// A required integer field within [low, high].
bool GetInteger(const Json& message, const char* field, std::int64_t low,
                std::int64_t high, std::int64_t* out, std::string* error) {
  const auto it = message.find(field);
  if (it == message.end()) {
    return Fail(error, std::string("\"") + field + "\" is missing.");
  }
  // The unsigned test comes first because is_number_integer is true for unsigned values too.
  // Comparing before the cast keeps a value above the int64 range, such as 2^63, from turning
  // negative. `high` must not be negative.
  if (it->is_number_unsigned()) {
    const std::uint64_t value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(high)) {
      return Fail(error, std::string("\"") + field + "\" is out of range.");
    }
    *out = static_cast<std::int64_t>(value);
  } else if (it->is_number_integer()) {
    *out = it->get<std::int64_t>();
  } else {
    return Fail(error, std::string("\"") + field + "\" must be an integer.");
  }
  // Checks `low` for both branches and `high` for negative input: "from":0 passes the test above
  // and is refused here. *out may already be overwritten when this returns false.
  if (*out < low || *out > high) {
    return Fail(error, std::string("\"") + field + "\" is out of range.");
  }
  return true;
}

bool GetStreams(const Json& message, std::vector<Nimbo::StreamId>* out,
                std::string* error) {
  const auto it = message.find("streams");
  if (it == message.end()) return Fail(error, "\"streams\" is missing.");
  if (!it->is_array()) {
    return Fail(error, "\"streams\" must be an array of stream ids.");
  }
  if (it->empty()) return Fail(error, "\"streams\" names no stream.");
  // Checked before the loop, so the pairwise duplicate search below makes at most 120 comparisons
  // for 16 streams.
  if (it->size() > kMaxStreamsPerMessage) {
    return Fail(error, "\"streams\" names more than " +
                           std::to_string(kMaxStreamsPerMessage) + " streams.");
  }
  for (const Json& item : *it) {
    Nimbo::StreamId id;
    if (!item.is_string() ||
        !ParseStreamIdText(item.get_ref<const std::string&>(), &id)) {
      return Fail(error,
                  "\"streams\" holds an entry that is not a stream id "
                  "like {GUID}:0.");
    }
    // Compares parsed ids, not texts, so the same GUID with ":0" and ":00" counts as a duplicate.
    for (const Nimbo::StreamId& seen : *out) {
      if (seen == id) {
        return Fail(error, "\"streams\" names a stream twice.");
      }
    }
    out->push_back(id);
  }
  return true;
}

bool GetRange(const Json& message, PlayerCommand* command, std::string* error) {
  return GetInteger(message, "from", 1, kMaxTime, &command->from, error) &&
         GetInteger(message, "to", 1, kMaxTime, &command->to, error);
}

bool ParseObject(const Json& message, PlayerCommand* out, std::string* error) {
  if (!message.is_object()) {
    return Fail(error, "A message must be a JSON object.");
  }
  const auto typeField = message.find("type");
  if (typeField == message.end() || !typeField->is_string()) {
    return Fail(error, "A message needs a \"type\" string.");
  }
  const std::string& typeText = typeField->get_ref<const std::string&>();
  const TypeName* type = nullptr;
  for (const TypeName& candidate : kTypes) {
    if (typeText == candidate.name) type = &candidate;
  }
  if (type == nullptr) return Fail(error, "Unknown message type.");
  for (const auto& item : message.items()) {
    if (item.key() == "type") continue;
    bool known = false;
    // For pause and resume the list is empty, so any field besides "type" is refused.
    for (const char* field : type->fields) known |= item.key() == field;
    if (!known) {
      return Fail(error, std::string("A \"") + type->name +
                             "\" message has no field like that.");
    }
  }

  PlayerCommand command;
  command.type = type->type;
  switch (command.type) {
    case Type::kPlay: {
      if (!GetStreams(message, &command.streams, error) ||
          !GetRange(message, &command, error)) {
        return false;
      }
      if (message.contains("direction")) {
        std::int64_t direction = 1;
        if (!GetInteger(message, "direction", 0, 1, &direction, error)) {
          // Replaces the general sentence that GetInteger has just written with one that names
          // both values.
          return Fail(error,
                      "\"direction\" must be 1 (forward) or 0 (backward).");
        }
        command.direction = static_cast<std::int32_t>(direction);
      }
      if (message.contains("keyFramesOnly")) {
        const Json& keys = message["keyFramesOnly"];
        if (!keys.is_boolean()) {
          return Fail(error, "\"keyFramesOnly\" must be true or false.");
        }
        command.keyFramesOnly = keys.get<bool>();
      }
      // Checked only once the direction is known; without the field it stays 1. Equal times pass
      // both ways, while from 5000 to 4000 passes only with direction 0.
      if (command.direction == 1 && command.from > command.to) {
        return Fail(error, "Reading forward needs \"from\" <= \"to\".");
      }
      if (command.direction == 0 && command.from < command.to) {
        return Fail(error, "Reading backward needs \"from\" >= \"to\".");
      }
      break;
    }
    case Type::kSeek:
      // The order of the two times is not checked here: it depends on the direction of the current
      // read, which the session knows.
      if (!GetRange(message, &command, error)) return false;
      break;
    case Type::kAdd:
    case Type::kRemove:
      if (!GetStreams(message, &command.streams, error)) return false;
      break;
    case Type::kAck: {
      std::int64_t bytes = 0;
      // JSON numbers are exact up to 2^53.
      if (!GetInteger(message, "bytes", 0, std::int64_t{1} << 53, &bytes,
                      error)) {
        return false;
      }
      command.bytes = static_cast<std::uint64_t>(bytes);
      if (message.contains("read") != message.contains("shown")) {
        return Fail(error, "\"read\" and \"shown\" go together.");
      }
      if (message.contains("read")) {
        std::int64_t read = 0;
        // The lower bound of 1 keeps 0 free to mean "not given", which the session's Ack tests
        // for.
        if (!GetInteger(message, "read", 1, std::int64_t{1} << 53, &read,
                        error) ||
            !GetInteger(message, "shown", 1, kMaxTime, &command.shown, error)) {
          return false;
        }
        command.read = static_cast<std::uint64_t>(read);
      }
      break;
    }
    case Type::kPause:
    case Type::kResume:
      break;
  }
  *out = std::move(command);
  return true;
}

}  // namespace

bool ParsePlayerMessage(std::string_view text, PlayerCommand* command,
                        std::string* error) {
  if (text.size() > kMaxMessageBytes) {
    return Fail(error, "The message is longer than " +
                           std::to_string(kMaxMessageBytes) + " bytes.");
  }
  try {
    // With exceptions off, a syntax error gives a discarded value instead of a throw.
    const Json message = Json::parse(text.begin(), text.end(), nullptr,
                                     /*allow_exceptions=*/false);
    if (message.is_discarded()) {
      return Fail(error, "The message is not valid JSON.");
    }
    return ParseObject(message, command, error);
  } catch (const std::exception&) {
    // nlohmann reports a few faults only by throwing (and memory can run
    // out); none of them may leave the parser.
    return Fail(error, "The message is not valid JSON.");
  }
}

std::string StreamIdText(const Nimbo::StreamId& id) {
  // to_string takes the 8-bit index as a number; appended directly it would become a character.
  return id.guid.ToString() + ":" + std::to_string(id.index);
}

bool ParseStreamIdText(std::string_view text, Nimbo::StreamId* id) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.size() > 64) return false;
  const std::string_view index = text.substr(colon + 1);
  // Digits only, so signs and spaces are refused, and at most three of them, so the sum below
  // cannot exceed 999.
  if (index.empty() || index.size() > 3 ||
      index.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  unsigned value = 0;
  for (char c : index) value = value * 10 + static_cast<unsigned>(c - '0');
  // Without this check the cast to 8 bits would turn 256 into index 0.
  if (value > 255) return false;
  Nimbo::StreamId parsed;
  if (!Nimbo::Guid::Parse(std::string(text.substr(0, colon)), &parsed.guid)) {
    return false;
  }
  parsed.index = static_cast<std::uint8_t>(value);
  *id = parsed;
  return true;
}

}  // namespace nimbo_server

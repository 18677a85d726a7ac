/*
 * Copies requests between a host's Command and the database's ReadCondition, and compares the two.
 * The options go into the condition but do not come back, so a round trip gives a command with
 * default options. Matches still accepts that command, since it compares just the fields both
 * directions carry, leaving out the stream sets.
 */
#include "Platform/MediaService/Impl/ReadQueryHelper.h"

#include <memory>
#include <new>

namespace Nimbo {

ReadCondition* ReadQueryHelper::ToReadCondition(
    const MediaService::Command& command) {
  try {
    // Held by a unique_ptr so that a bad_alloc while the fields are copied frees the half-filled
    // condition; release hands it over once all are set.
    auto condition = std::make_unique<ReadCondition>();
    condition->streamSet1 = command.streamSet1;
    condition->streamSet2 = command.streamSet2;
    condition->beginTime = command.beginTime;
    condition->endTime = command.endTime;
    condition->direction = command.direction;
    condition->mode = command.mode;
    condition->kind = 1;
    condition->optionC = command.optionC;
    condition->optionA = command.optionA;
    condition->optionB = command.optionB;
    return condition.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

MediaService::Command CommandFromCondition(const ReadCondition& condition) {
  MediaService::Command command;
  command.streamSet1 = condition.streamSet1;
  command.streamSet2 = condition.streamSet2;
  command.beginTime = condition.beginTime;
  command.endTime = condition.endTime;
  command.mode = condition.mode;
  command.direction = condition.direction;
  return command;
}

bool Matches(const MediaService::Command& command,
             const ReadCondition& condition) {
  return command.beginTime == condition.beginTime &&
         command.endTime == condition.endTime &&
         command.mode == condition.mode &&
         command.direction == condition.direction;
}

}  // namespace Nimbo

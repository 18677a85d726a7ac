// Result codes of the platform: 32-bit signed integers, 0 is success.
#pragma once

#include "Nimbo/Base/Export.h"

namespace Nimbo {

constexpr int ResultOk = 0;
constexpr int ResultAlreadyCreated = 116;   // Create on a created service
constexpr int ResultNotStarted = 124;       // stream command while not started
constexpr int ResultNoReadQuery = 130;      // the database has no read query
constexpr int ResultNoMemory = 131;         // an allocation failed
constexpr int ResultInvalidArgument = 133;  // a required argument was null
constexpr int ResultObserverBusy = 136;     // frame taken, no room for more now
constexpr int ResultPastEnd = 1701;         // a frame lies past the range's end
constexpr int ResultReadAborted = 1723;     // end of stream after a failed read
constexpr int DbNoMoreRecords = 100013;     // database: no further record
constexpr int DbRecordFailure = 100019;     // database: reading a record failed

// A text for every code above; any other code as its number. The pointer
// stays valid until the same thread asks for another unknown code.
NIMBO_COMMON_API const wchar_t* ResultString(int code);

}  // namespace Nimbo

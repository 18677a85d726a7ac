/*
 * Maps result codes to fixed texts, and any other code to its decimal number.
 */
#include "Nimbo/Base/ResultCode.h"

#include <cwchar>

namespace Nimbo {

const wchar_t* ResultString(int code) {
  switch (code) {
    case ResultOk:
      return L"Success";
    case ResultAlreadyCreated:
      return L"Already created";
    case ResultNotStarted:
      return L"Not started";
    case ResultNoReadQuery:
      return L"No read query";
    case ResultNoMemory:
      return L"Out of memory";
    case ResultInvalidArgument:
      return L"Invalid argument";
    case ResultObserverBusy:
      return L"Observer busy";
    case ResultPastEnd:
      return L"Past the end of the range";
    case ResultReadAborted:
      return L"Read aborted";
    case DbNoMoreRecords:
      return L"No more records";
    case DbRecordFailure:
      return L"Record failure";
    default:
      break;
  }
  // Each thread has its own buffer, so threads don't overwrite each other's text. The pointer
  // holds only until the same thread's next call with an unlisted code; copy it to keep it longer.
  thread_local wchar_t text[32];
  std::swprintf(text, 32, L"%d", code);
  return text;
}

}  // namespace Nimbo

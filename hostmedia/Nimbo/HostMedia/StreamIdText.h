// The text form of a stream id, as command lines and listings write it:
// "GUID:INDEX". Plain functions; any thread.
#pragma once

#include <string>

#include "Nimbo/Ferrow/StreamId.h"

namespace Nimbo {
namespace HostMedia {

// "GUID" or "GUID:INDEX" (INDEX 0 to 255; 0 when left out). False, with
// `out` unchanged, for anything else.
bool ParseStreamId(const std::string& text, Nimbo::StreamId* out);
// "{GUID}:INDEX".
std::string FormatStreamId(const Nimbo::StreamId& id);

}  // namespace HostMedia
}  // namespace Nimbo

// Text helpers of the platform common library.
#pragma once

#include <cstdint>
#include <string>

#include "Nimbo/Base/Export.h"

namespace Nimbo {

// The n-th occurrence (n >= 1) of `ch` in `text`, counted from the end; null
// when `text` holds fewer than n of them or is null.
NIMBO_COMMON_API char* strrnthchr(const char* text, int ch, int n);

// A time value (milliseconds since the Unix epoch, UTC) as
// "YYYY-MM-DD hh:mm:ss.mmm". Any int64 gives a text; years outside 0..9999
// are written with as many digits as they take, with a sign below 0.
NIMBO_COMMON_API std::wstring ToSimpleString(const std::int64_t& time);

}  // namespace Nimbo

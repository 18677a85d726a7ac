// NIMBO_MEDIA_API marks what "Nimbo-Platform-SearchMediaService" exports.
// The module's own build defines NIMBO_MEDIA_BUILDING; hosts import.
#pragma once

#include "Nimbo/Base/Export.h"

#if defined(NIMBO_MEDIA_BUILDING)
#define NIMBO_MEDIA_API NIMBO_DLL_EXPORT
#else
#define NIMBO_MEDIA_API NIMBO_DLL_IMPORT
#endif

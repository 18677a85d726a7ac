// Export macros of the platform base libraries "Nimbo-Bases" and
// "Nimbo-Platform-Common". Each library defines its NIMBO_..._BUILDING macro
// while it is compiled; every other user of these headers imports.
#pragma once

#if defined(_WIN32)
#define NIMBO_DLL_EXPORT __declspec(dllexport)
#define NIMBO_DLL_IMPORT __declspec(dllimport)
#else
#define NIMBO_DLL_EXPORT __attribute__((visibility("default")))
#define NIMBO_DLL_IMPORT __attribute__((visibility("default")))
#endif

#if defined(NIMBO_BASES_BUILDING)
#define NIMBO_BASES_API NIMBO_DLL_EXPORT
#else
#define NIMBO_BASES_API NIMBO_DLL_IMPORT
#endif

#if defined(NIMBO_COMMON_BUILDING)
#define NIMBO_COMMON_API NIMBO_DLL_EXPORT
#else
#define NIMBO_COMMON_API NIMBO_DLL_IMPORT
#endif

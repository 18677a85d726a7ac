// Lock contracts that clang checks at compile time (-Wthread-safety): a
// lock type is a CAPABILITY, a field it guards is GUARDED_BY it, a function
// that expects it held REQUIRES it. Other compilers see empty macros, so the
// annotations cost nothing where they are not checked.
#pragma once

#if defined(__clang__)
#define NIMBO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMBO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NIMBO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NIMBO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NIMBO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NIMBO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) NIMBO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NIMBO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) NIMBO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NIMBO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) NIMBO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  NIMBO_THREAD_ANNOTATION(no_thread_safety_analysis)

/*
 * Routes every annotation through one switch macro, so annotated code builds on any compiler while
 * clang can check lock use at compile time, at no run-time cost.
 */
#pragma once
// Clang's thread-safety attributes; empty on other compilers.

#include "base/version.h"

#if defined(__clang__)
#define CHATRPC_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define CHATRPC_THREAD_ANNOTATION_(x)
#endif

#define CHATRPC_CAPABILITY(x) CHATRPC_THREAD_ANNOTATION_(capability(x))
#define CHATRPC_SCOPED_CAPABILITY CHATRPC_THREAD_ANNOTATION_(scoped_lockable)
#define CHATRPC_GUARDED_BY(x) CHATRPC_THREAD_ANNOTATION_(guarded_by(x))
// Guards what the pointer points to; the pointer itself needs CHATRPC_GUARDED_BY.
#define CHATRPC_PT_GUARDED_BY(x) CHATRPC_THREAD_ANNOTATION_(pt_guarded_by(x))
#define CHATRPC_ACQUIRED_AFTER(...) \
  CHATRPC_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define CHATRPC_ACQUIRED_BEFORE(...) \
  CHATRPC_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define CHATRPC_REQUIRES(...) \
  CHATRPC_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
// With no argument, as on Mutex::Lock, the capability is the object itself; MutexLock's
// constructor names mu instead.
#define CHATRPC_ACQUIRE(...) \
  CHATRPC_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define CHATRPC_RELEASE(...) \
  CHATRPC_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in (true, mu).
#define CHATRPC_TRY_ACQUIRE(...) \
  CHATRPC_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define CHATRPC_EXCLUDES(...) \
  CHATRPC_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define CHATRPC_RETURN_CAPABILITY(x) \
  CHATRPC_THREAD_ANNOTATION_(lock_returned(x))
#define CHATRPC_NO_THREAD_SAFETY_ANALYSIS \
  CHATRPC_THREAD_ANNOTATION_(no_thread_safety_analysis)

#pragma once
// Clang's thread-safety attributes; empty on other compilers.

#if defined(__clang__)
#define THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_(no_thread_safety_analysis)

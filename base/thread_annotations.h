// Clang's thread-safety attributes, checked by -Wthread-safety (scripts/thread-safety.sh). A
// capability (base::Mutex, base::SharedMutex, base::LoopChecker) names what must be held;
// GUARDED_BY says which capability guards a field, REQUIRES which one a function needs held.
// They expand to nothing on other compilers.
#pragma once

#if defined(__clang__)
#define CV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CV_THREAD_ANNOTATION(x)
#endif

// A class whose objects are capabilities (a lock).
#define CAPABILITY(x) CV_THREAD_ANNOTATION(capability(x))
// A class that holds a capability for its lifetime (a lock guard).
#define SCOPED_CAPABILITY CV_THREAD_ANNOTATION(scoped_lockable)
// The field is read only with x held, at least shared, and written only with x held exclusively.
#define GUARDED_BY(x) CV_THREAD_ANNOTATION(guarded_by(x))
// Same for what the pointer field points to.
#define PT_GUARDED_BY(x) CV_THREAD_ANNOTATION(pt_guarded_by(x))
// The capability is taken after (before) the ones listed, when both are held.
#define ACQUIRED_AFTER(...) CV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) CV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds the capabilities exclusively (shared) for the call.
#define REQUIRES(...) CV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes (releases) the capabilities; with no argument, the object itself.
#define ACQUIRE(...) CV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the capability when it returns the first argument.
#define TRY_ACQUIRE(...) CV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) CV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the capabilities (the function takes them).
#define EXCLUDES(...) CV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the capability is held and lets the analysis assume so.
#define ASSERT_CAPABILITY(x) CV_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) CV_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the capability.
#define RETURN_CAPABILITY(x) CV_THREAD_ANNOTATION(lock_returned(x))
// The function is not checked: for code whose locking the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS CV_THREAD_ANNOTATION(no_thread_safety_analysis)

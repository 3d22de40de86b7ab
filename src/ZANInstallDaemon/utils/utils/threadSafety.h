// Clang's thread-safety annotations: the record, next to each member and function, of which lock
// guards it and which lock a function expects held or free. Clang's -Wthread-safety checks them
// (scripts/thread-safety, run by scripts/test) wherever the lock is a capability, as
// utils::Mutex (mutex.h) is; under GCC they compile to nothing. libstdc++'s std::mutex is no
// capability: an annotation naming one is not checked.
#pragma once

#if defined(__clang__)
#define ZAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZAN_THREAD_ANNOTATION(x)
#endif

// The class is a lock: the analysis follows which of its objects each function holds.
#define ZAN_CAPABILITY(name) ZAN_THREAD_ANNOTATION(capability(name))
// The class holds a lock for its own lifetime (taken by its constructor, given back by its
// destructor).
#define ZAN_SCOPED_CAPABILITY ZAN_THREAD_ANNOTATION(scoped_lockable)
// The function takes the lock (none named: the object's own) and returns with it held.
#define ZAN_ACQUIRE(...) ZAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function gives the lock back (none named: the object's own); the caller held it.
#define ZAN_RELEASE(...) ZAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function returns a reference to the lock `mu`, so that the analysis knows it by that name.
#define ZAN_RETURN_CAPABILITY(mu) ZAN_THREAD_ANNOTATION(lock_returned(mu))

// The member is read and written only while `mu` is held.
#define ZAN_GUARDED_BY(mu) ZAN_THREAD_ANNOTATION(guarded_by(mu))
// What the pointer points to is read and written only while `mu` is held.
#define ZAN_PT_GUARDED_BY(mu) ZAN_THREAD_ANNOTATION(pt_guarded_by(mu))
// The caller holds `mu` when it calls the function.
#define ZAN_REQUIRES(...) ZAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold `mu`: the function takes it itself.
#define ZAN_EXCLUDES(...) ZAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

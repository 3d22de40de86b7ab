// Clang's thread-safety annotations: the record, next to each member and function, of which lock
// guards it and which lock a function expects held or free. Under GCC they compile to nothing.
// Clang accepts them; its -Wthread-safety analysis checks them only once the locks are of a type
// annotated as a capability, which libstdc++'s std::mutex is not.
#pragma once

#if defined(__clang__)
#define ZAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZAN_THREAD_ANNOTATION(x)
#endif

// The member is read and written only while `mu` is held.
#define ZAN_GUARDED_BY(mu) ZAN_THREAD_ANNOTATION(guarded_by(mu))
// What the pointer points to is read and written only while `mu` is held.
#define ZAN_PT_GUARDED_BY(mu) ZAN_THREAD_ANNOTATION(pt_guarded_by(mu))
// The caller holds `mu` when it calls the function.
#define ZAN_REQUIRES(...) ZAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold `mu`: the function takes it itself.
#define ZAN_EXCLUDES(...) ZAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Clang's thread-safety attributes, spelled as macros so that GCC (which has
// no such analysis) compiles the same code with the attributes left out.
//
//   class Cache {
//    public:
//     void put(int v) EXCLUDES(mu_) { dispatch::MutexLock g(mu_); putLocked(v); }
//    private:
//     void putLocked(int v) REQUIRES(mu_);
//     dispatch::Mutex mu_;
//     std::vector<int> values_ GUARDED_BY(mu_);
//   };
//
// Clang checks them with -Wthread-safety: a guarded field touched without its
// lock, a `...Locked` method called without it, or a lock taken twice is a
// compile error.
//
// Threading: compile-time only; no code.
#pragma once

#if defined(__clang__)
#define OSTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OSTREL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (or another capability) named `x` in diagnostics.
#define CAPABILITY(x) OSTREL_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a capability for its lifetime.
#define SCOPED_CAPABILITY OSTREL_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with `x` held.
#define GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read and written only with `x` held.
#define PT_GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with these held.
#define REQUIRES(...) OSTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called without these held (it takes them itself).
#define EXCLUDES(...) OSTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns with these held / released.
#define ACQUIRE(...) OSTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OSTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the capability when it returns `result`.
#define TRY_ACQUIRE(...) OSTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) OSTREL_THREAD_ANNOTATION(lock_returned(x))
// A function whose body the analysis skips; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS OSTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

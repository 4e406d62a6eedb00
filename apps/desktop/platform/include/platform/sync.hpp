#pragma once
// Locks that the compiler checks. Under clang, -Wthread-safety proves that every member marked
// TOLVERA_GUARDED_BY(m) is touched only with m held and that functions marked
// TOLVERA_REQUIRES(m) are called with it; under g++ the annotations vanish and the types are
// plain std::mutex wrappers. Prefer Guarded<T> (the state and its lock in one value); use Mutex
// with TOLVERA_GUARDED_BY where a lock guards members of a larger object.
//
// Any thread. A lock is never held across a callback into another module or a round trip to
// the main thread. Kept in namespace tolvera (not platform): the application's layers use the
// same types through base/sync.hpp.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define TOLVERA_TSA(x) __attribute__((x))
#else
#define TOLVERA_TSA(x)
#endif

#define TOLVERA_CAPABILITY(name) TOLVERA_TSA(capability(name))
#define TOLVERA_SCOPED_CAPABILITY TOLVERA_TSA(scoped_lockable)
#define TOLVERA_GUARDED_BY(m) TOLVERA_TSA(guarded_by(m))
#define TOLVERA_PT_GUARDED_BY(m) TOLVERA_TSA(pt_guarded_by(m))
#define TOLVERA_REQUIRES(...) TOLVERA_TSA(requires_capability(__VA_ARGS__))
#define TOLVERA_EXCLUDES(...) TOLVERA_TSA(locks_excluded(__VA_ARGS__))
#define TOLVERA_ACQUIRE(...) TOLVERA_TSA(acquire_capability(__VA_ARGS__))
#define TOLVERA_RELEASE(...) TOLVERA_TSA(release_capability(__VA_ARGS__))
#define TOLVERA_TRY_ACQUIRE(...) TOLVERA_TSA(try_acquire_capability(__VA_ARGS__))
#define TOLVERA_RETURN_CAPABILITY(m) TOLVERA_TSA(lock_returned(m))
#define TOLVERA_ACQUIRED_BEFORE(...) TOLVERA_TSA(acquired_before(__VA_ARGS__))
#define TOLVERA_ACQUIRED_AFTER(...) TOLVERA_TSA(acquired_after(__VA_ARGS__))
#define TOLVERA_NO_THREAD_SAFETY_ANALYSIS TOLVERA_TSA(no_thread_safety_analysis)

namespace tolvera {

class MutexLock;

class TOLVERA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TOLVERA_ACQUIRE() { m_.lock(); }
  void unlock() TOLVERA_RELEASE() { m_.unlock(); }
  bool try_lock() TOLVERA_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex for its scope; also the lock a condition variable waits with. A predicate that
// reads guarded state is marked TOLVERA_REQUIRES(the mutex), since it runs with the lock held.
class TOLVERA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) TOLVERA_ACQUIRE(m) : lock_(m.m_) {}
  ~MutexLock() TOLVERA_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TOLVERA_RELEASE() { lock_.unlock(); }
  void lock() TOLVERA_ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout,
                Predicate ready) {
    return cv.wait_for(lock_, timeout, std::move(ready));
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline,
                  Predicate ready) {
    return cv.wait_until(lock_, deadline, std::move(ready));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv,
                            std::chrono::time_point<Clock, Duration> deadline) {
    return cv.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A value reachable only with its lock held: `auto s = state.lock(); s->field = …;` or
// `state.with([](T& s) { … })`.
template <class T>
class Guarded {
 public:
  class TOLVERA_SCOPED_CAPABILITY Access {
   public:
    Access(Mutex& m, T& value) TOLVERA_ACQUIRE(m) : lock_(m), value_(value) {}
    ~Access() TOLVERA_RELEASE() {}
    T* operator->() { return &value_; }
    T& operator*() { return value_; }
    // For condition variables: the wait releases and retakes this same lock.
    MutexLock& lock() { return lock_; }

   private:
    MutexLock lock_;
    T& value_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Access lock() TOLVERA_NO_THREAD_SAFETY_ANALYSIS { return Access(m_, value_); }

  template <class F>
  decltype(auto) with(F&& f) {
    MutexLock held(m_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    MutexLock held(m_);
    return std::forward<F>(f)(std::as_const(value_));
  }

 private:
  mutable Mutex m_;
  T value_ TOLVERA_GUARDED_BY(m_);
};

}  // namespace tolvera

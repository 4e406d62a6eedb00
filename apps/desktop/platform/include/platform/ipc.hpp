#pragma once
// Named shared memory and named mutexes between processes of one user.
//
// Names are given as the Windows-style names the callers use ("Global\\X", "Local\\X" or a
// plain name); each maps to its own system name under a prefix, taken from the environment
// variable TOLVERA_IPC_PREFIX (default "tolvera."), so tests running side by side set their
// own. A named object lives while some process holds it, as the callers expect: the last
// holder to let go removes the name, and one left behind by a process that died is taken
// for absent.
//
// Thread contract: an object is used by one thread at a time; different objects of the same
// name in one process count as different holders.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tolvera::platform {

// The system name a named object gets ("/" + prefix + mapped name).
std::string ipc_system_name(std::string_view name);

// A mapped view of the whole object, read-write.
class SharedMemory {
 public:
  virtual ~SharedMemory() = default;
  virtual uint8_t* data() = 0;
  // The bytes actually mapped (for an opened object, its size as found).
  virtual size_t size() const = 0;
  // The object's size now: another holder may shrink it after it was mapped, and touching a
  // mapped byte past the end is a bus error, so a reader checks this before it reads.
  virtual size_t current_size() const = 0;
  // Whether this handle created the object (an existing one was opened otherwise).
  virtual bool created() const = 0;
};

enum class IpcErrorKind { NotFound, AlreadyExists, System };
struct IpcError {
  IpcErrorKind kind;
  std::string text;
};

// Opens an existing object; NotFound when none by that name is held.
std::expected<std::unique_ptr<SharedMemory>, IpcError> shared_memory_open(std::string_view name);

// Creates the object of `size` zero bytes; an existing one is opened instead, or refused with
// AlreadyExists when `exclusive`.
std::expected<std::unique_ptr<SharedMemory>, IpcError> shared_memory_create(std::string_view name,
                                                                            size_t size,
                                                                            bool exclusive);

// A mutex shared by every process that opens the name. A holder that died while holding it
// leaves it abandoned; the next lock takes it over and says so.
class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
  // Waits without limit. True when the lock was taken over from a holder that died.
  virtual bool lock() = 0;
  virtual void unlock() = 0;
};

std::expected<std::unique_ptr<NamedMutex>, IpcError> named_mutex_open(std::string_view name);

// Holds a NamedMutex for a scope.
class NamedMutexLock {
 public:
  explicit NamedMutexLock(NamedMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~NamedMutexLock() { mutex_.unlock(); }
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

 private:
  NamedMutex& mutex_;
};

}  // namespace tolvera::platform

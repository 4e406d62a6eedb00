// Named shared memory and mutexes over POSIX shared memory. Built into its own position-
// independent library, so the camera libraries link it as well as the application.
//
// POSIX objects outlive their holders, Windows ones do not; holders are counted with flock on
// the object: each holder keeps a shared lock, the creator an exclusive one until the object is
// set up. Whoever can take the exclusive lock is alone: on release it removes the name, on
// open it has found an object every holder left (a process that died lets go of its lock) and
// removes it too.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "platform/ipc.hpp"

namespace tolvera::platform {
namespace {

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + strerror(errno);
}

bool same_inode(int fd, const std::string& system_name) {
  struct stat by_fd {};
  struct stat by_name {};
  if (fstat(fd, &by_fd) != 0) return false;
  std::string path = "/dev/shm" + system_name;
  if (stat(path.c_str(), &by_name) != 0) return false;
  return by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev;
}

class PosixSharedMemory final : public SharedMemory {
 public:
  PosixSharedMemory(std::string system_name, int fd, uint8_t* view, size_t size, bool created)
      : system_name_(std::move(system_name)),
        fd_(fd),
        view_(view),
        size_(size),
        created_(created) {}
  ~PosixSharedMemory() override {
    munmap(view_, size_);
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0 && same_inode(fd_, system_name_)) {
      shm_unlink(system_name_.c_str());
    }
    close(fd_);
  }
  uint8_t* data() override { return view_; }
  size_t size() const override { return size_; }
  size_t current_size() const override {
    struct stat st {};
    if (fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<size_t>(st.st_size);
  }
  bool created() const override { return created_; }

 private:
  std::string system_name_;
  int fd_;
  uint8_t* view_;
  size_t size_;
  bool created_;
};

using Init = std::function<void(uint8_t*)>;
using ShmResult = std::expected<std::unique_ptr<SharedMemory>, IpcError>;

ShmResult map_held(const std::string& system_name, int fd, bool created) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return std::unexpected(IpcError{IpcErrorKind::NotFound, "the object is not set up"});
  }
  auto size = static_cast<size_t>(st.st_size);
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    IpcError error{IpcErrorKind::System, errno_text("mmap")};
    close(fd);
    return std::unexpected(error);
  }
  return std::make_unique<PosixSharedMemory>(system_name, fd, static_cast<uint8_t*>(view), size,
                                             created);
}

// Opens a held object with a shared lock (waiting while its creator sets it up). An object
// nobody holds is removed and reported absent.
ShmResult open_held(const std::string& system_name) {
  int fd = shm_open(system_name.c_str(), O_RDWR, 0600);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(IpcError{IpcErrorKind::NotFound, "not found"});
    return std::unexpected(IpcError{IpcErrorKind::System, errno_text("shm_open")});
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (same_inode(fd, system_name)) shm_unlink(system_name.c_str());
    close(fd);
    return std::unexpected(IpcError{IpcErrorKind::NotFound, "left by its holders"});
  }
  if (flock(fd, LOCK_SH) != 0) {
    IpcError error{IpcErrorKind::System, errno_text("flock")};
    close(fd);
    return std::unexpected(error);
  }
  return map_held(system_name, fd, false);
}

ShmResult create_new(const std::string& system_name, size_t size, const Init& init) {
  int fd = shm_open(system_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(IpcError{IpcErrorKind::AlreadyExists, "exists"});
    return std::unexpected(IpcError{IpcErrorKind::System, errno_text("shm_open")});
  }
  // Another process may have taken the new name for a left-over and removed it between the
  // two calls; then this object is nobody's and the name is tried again.
  if (flock(fd, LOCK_EX) != 0 || !same_inode(fd, system_name)) {
    close(fd);
    return std::unexpected(IpcError{IpcErrorKind::NotFound, "removed while created"});
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    IpcError error{IpcErrorKind::System, errno_text("ftruncate")};
    shm_unlink(system_name.c_str());
    close(fd);
    return std::unexpected(error);
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    IpcError error{IpcErrorKind::System, errno_text("mmap")};
    shm_unlink(system_name.c_str());
    close(fd);
    return std::unexpected(error);
  }
  if (init) init(static_cast<uint8_t*>(view));
  flock(fd, LOCK_SH);
  return std::make_unique<PosixSharedMemory>(system_name, fd, static_cast<uint8_t*>(view), size,
                                             true);
}

ShmResult create(std::string_view name, size_t size, bool exclusive, const Init& init) {
  if (size == 0) return std::unexpected(IpcError{IpcErrorKind::System, "size 0"});
  std::string system_name = ipc_system_name(name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto made = create_new(system_name, size, init);
    if (made || made.error().kind == IpcErrorKind::System) return made;
    if (made.error().kind == IpcErrorKind::NotFound) continue;
    auto held = open_held(system_name);
    if (held) {
      if (exclusive) return std::unexpected(IpcError{IpcErrorKind::AlreadyExists, "exists"});
      return held;
    }
    if (held.error().kind == IpcErrorKind::System) return held;
  }
  return std::unexpected(IpcError{IpcErrorKind::System, "the name keeps changing hands"});
}

struct MutexCell {
  pthread_mutex_t mutex;
};

class PosixNamedMutex final : public NamedMutex {
 public:
  explicit PosixNamedMutex(std::unique_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}
  bool lock() override {
    int rc = pthread_mutex_lock(cell());
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(cell());
      return true;
    }
    return false;
  }
  void unlock() override { pthread_mutex_unlock(cell()); }

 private:
  pthread_mutex_t* cell() { return &reinterpret_cast<MutexCell*>(memory_->data())->mutex; }
  std::unique_ptr<SharedMemory> memory_;
};

void init_mutex(uint8_t* view) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&reinterpret_cast<MutexCell*>(view)->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace

std::string ipc_system_name(std::string_view name) {
  const char* env = std::getenv("TOLVERA_IPC_PREFIX");
  std::string out = "/";
  out += env != nullptr ? env : "tolvera.";
  if (name.starts_with("Global\\")) {
    out += "g.";
    name.remove_prefix(7);
  } else if (name.starts_with("Local\\")) {
    out += "l.";
    name.remove_prefix(6);
  }
  for (char c : name) out += (c == '/' || c == '\\') ? '_' : c;
  return out;
}

std::expected<std::unique_ptr<SharedMemory>, IpcError> shared_memory_open(std::string_view name) {
  return open_held(ipc_system_name(name));
}

std::expected<std::unique_ptr<SharedMemory>, IpcError> shared_memory_create(std::string_view name,
                                                                            size_t size,
                                                                            bool exclusive) {
  return create(name, size, exclusive, nullptr);
}

std::expected<std::unique_ptr<NamedMutex>, IpcError> named_mutex_open(std::string_view name) {
  std::string cell_name = "mutex.";
  cell_name += name;
  auto memory = create(cell_name, sizeof(MutexCell), false, init_mutex);
  if (!memory) return std::unexpected(memory.error());
  if ((*memory)->size() < sizeof(MutexCell)) {
    return std::unexpected(IpcError{IpcErrorKind::System, "mutex object too small"});
  }
  return std::make_unique<PosixNamedMutex>(std::move(*memory));
}

}  // namespace tolvera::platform

#pragma once
// Helpers shared by the test binaries: a private temporary folder and a log capture.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace tolvera::test {

// Whole-file helpers for tests on real files.
std::string read_text(const std::filesystem::path& file);                     // "" when unreadable
void write_text(const std::filesystem::path& file, const std::string& text);  // creates folders
unsigned file_mode(const std::filesystem::path& file);  // permission bits; fails the test if absent

// A fresh folder under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets a process environment variable for the life of the object and restores the old state.
// Only for readers of the process itself: the real Environment backend under test and C
// libraries (libpulse, D-Bus, GTK/WebKit). The product's own code takes its variables from the
// bundle's Environment, which a test scripts through FakeEnvironment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

// Lets this process write at most `bytes` into any regular file while the object lives (the
// soft file-size limit; larger writes fail with EFBIG instead of a signal): a full disk that
// holds for root too, whom folder permissions do not stop.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long long old_soft_ = 0;
  void (*old_handler_)(int) = nullptr;
};

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// Collects every log record written while it lives (all levels), then restores the sink
// and the level filter that were in place.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // True when some record's message contains `needle`.
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
  log::Sink previous_;
  log::Level previous_level_;
};

}  // namespace tolvera::test

// What the launcher (launch/launch.c) hands this program, and the look it reads at the next
// start. The stand-in window belongs to an X connection the launcher opened and left to this
// process across exec: closing that descriptor is what takes the window away.
#include "platform/first_frame.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "launch/launch_names.h"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "process_env.hpp"

namespace tolvera::platform {
namespace {

static_assert(std::string_view(kAppIdentifier) == TOLVERA_LAUNCH_APP_IDENTIFIER);

constexpr std::string_view kLogTarget = "tolvera_platform::first_frame";

// Written once by adopt_launch, before any thread; read after.
std::optional<std::filesystem::path> launcher;
std::atomic<int> stand_in_fd{-1};

std::optional<int> descriptor(const char* text) {
  if (!text || !*text ||
      std::string_view(text).find_first_not_of("0123456789") != std::string_view::npos ||
      std::string_view(text).size() > 6)
    return std::nullopt;
  const int fd = std::atoi(text);
  struct stat st {};
  // Only a socket past the standard streams can be the launcher's connection.
  if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return fd;
}

std::string hex(const Rgba& c) {
  return fmt::format("{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

}  // namespace

void adopt_launch() {
  if (const char* path = std::getenv(TOLVERA_LAUNCH_PATH_VARIABLE)) {
    std::filesystem::path p(path);
    std::error_code ec;
    if (p.is_absolute() && std::filesystem::is_regular_file(p, ec)) launcher = p;
  }
  if (auto fd = descriptor(std::getenv(TOLVERA_LAUNCH_FD_VARIABLE))) {
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
    stand_in_fd.store(*fd);
  }
  ::unsetenv(TOLVERA_LAUNCH_PATH_VARIABLE);
  ::unsetenv(TOLVERA_LAUNCH_FD_VARIABLE);
}

std::optional<std::filesystem::path> program_path() {
  if (launcher) return launcher;
  return executable_path();
}

bool first_frame_shown() {
  return stand_in_fd.load() >= 0;
}

void end_first_frame() {
  const int fd = stand_in_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void remember_first_window(const std::optional<FirstWindowLook>& first) {
  const auto dir = detail::cache_dir();
  if (!dir) return;
  std::string text = std::string(TOLVERA_LAUNCH_LOOK_HEADER) + "\n";
  if (!first) {
    text += "none\n";
  } else {
    const auto& look = first->look;
    const int s = first->scale;
    // The spinner's stroke is the page's 2 logical pixels.
    text += fmt::format(
        "place {} {} {} {}\ndecorated {}\nbackground {}\nmark {} {} {} {} {}\ntitle {}\n", first->x,
        first->y, first->width, first->height, first->decorated ? 1 : 0, hex(look.background),
        hex(look.mark), look.mark_x * s, look.mark_y * s, look.mark_size * s, 2 * s,
        first->title.substr(0, first->title.find('\n')));
  }
  const auto file = *dir / TOLVERA_LAUNCH_LOOK_FILE;
  std::error_code ec;
  std::ifstream in(file);
  if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) return;
  std::filesystem::create_directories(*dir, ec);
  // A cache: replaced whole (a reader never sees half of it), without the cost of a sync.
  const auto temporary = *dir / fmt::format(".{}.{}", TOLVERA_LAUNCH_LOOK_FILE, ::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::filesystem::remove(temporary, ec);
      return log::warn(kLogTarget, "first window: cannot write {}", temporary.string());
    }
  }
  std::filesystem::rename(temporary, file, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    log::warn(kLogTarget, "first window: cannot replace {}", file.string());
  }
}

}  // namespace tolvera::platform

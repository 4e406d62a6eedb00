#pragma once
// A private X server (Xvfb on a display it picks itself) and a tiny X client that puts
// windows with a known four-colour pattern on it, for the desktop backend's tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvera::test {

class Xvfb {
 public:
  Xvfb();  // 1280×1024, 24 bits
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& failure() const { return failure_; }

 private:
  int pid_ = -1;
  std::string display_;
  std::string failure_;
};

// The pattern's quadrants, as 0xRRGGBB: top left, top right, bottom left, bottom right.
inline constexpr uint32_t kQuadrants[4] = {0xC03010, 0x10A040, 0x2040E0, 0xE0E020};

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool connected() const;
  // A top-level window painted with the pattern; mapped unless told otherwise.
  uint32_t add_window(int16_t x, int16_t y, uint16_t width, uint16_t height,
                      const std::string& title, uint32_t pid, bool map = true,
                      bool hidden_state = false);
  // A plain window of one colour (0xRRGGBB).
  uint32_t add_cover(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t colour);
  void set_client_list(const std::vector<uint32_t>& windows);
  // Waits until the server has handled everything sent so far.
  void sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvera::test

#pragma once
// A private X server for tests that open windows: Xvfb on a display number it picks itself,
// ended with the object.

#include <optional>
#include <string>

namespace tolvera::test {

class Xvfb {
 public:
  // Starts Xvfb; check display() for success.
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or none when Xvfb could not start.
  const std::optional<std::string>& display() const { return display_; }

 private:
  int pid_ = -1;
  std::optional<std::string> display_;
};

}  // namespace tolvera::test

#pragma once
// Keeps one device of a run on the one the system wants: every pass reads the wanted name,
// and a new name, a device that is not open or an open one found broken is opened again. The
// microphone, the headphones, the virtual cable and the call capture each have one; what
// differs between them is in their rules, and what a change means (logs, warnings, publishing)
// stays with the owner, which reads it from the step.
//
// Thread contract: owned and driven by "vq-audio"; the rules run there, inside follow() and
// reopen().

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tolvera {

class DeviceFollower {
 public:
  // The name the device opened as, or why it did not open.
  using Opened = std::expected<std::string, std::string>;
  using Result = std::expected<void, std::string>;

  struct Rules {
    // The name wanted now.
    std::function<std::string()> desired;
    // Whether the run wants the device at all, given the wanted name.
    std::function<bool(const std::string& wanted)> needed;
    std::function<bool()> isOpen;
    // Closes what is open and opens again.
    std::function<Opened()> open;
    // The open device must open again although the name stayed; none: never. Runs every
    // pass, wanted or not.
    std::function<bool()> broken;
    // Told of a new wanted name before anything opens; none: nothing to tell.
    std::function<void(const std::string& from, const std::string& to)> renamed;
    // Compare the wanted name with the name opened rather than with last pass's wanted one:
    // for a device whose opener may fall back to another name.
    bool againstOpened = false;
    // A device that is not open is tried again at every pass.
    bool reopenClosed = true;
  };

  // What one pass did.
  struct Step {
    bool renamed = false;
    bool broken = false;
    std::optional<Result> opened;  // set when an opening was tried
  };

  explicit DeviceFollower(Rules rules) : rules_(std::move(rules)) {}

  // The wanted name the first pass compares with.
  void start(std::string wanted) { wanted_ = std::move(wanted); }
  Step follow();
  // Opens again now, whatever the names: how a watch reopens the device.
  Result reopen();

  bool is_open() const { return rules_.isOpen(); }
  // The name last opened; kept when a later opening fails.
  const std::string& name() const { return name_; }

 private:
  Rules rules_;
  std::string wanted_;
  std::string name_;
};

}  // namespace tolvera

#include "engine/supervisor/device_follower.hpp"

#include <utility>

namespace tolvera {

DeviceFollower::Step DeviceFollower::follow() {
  Step step;
  std::string wanted = rules_.desired();
  if (rules_.againstOpened) {
    step.renamed = wanted != name_;
  } else if (wanted != wanted_) {
    if (rules_.renamed) rules_.renamed(wanted_, wanted);
    wanted_ = wanted;
    step.renamed = true;
  }
  step.broken = rules_.broken && rules_.broken();
  const bool closed = rules_.reopenClosed && !rules_.isOpen();
  if (rules_.needed(wanted) && (step.renamed || step.broken || closed)) step.opened = reopen();
  return step;
}

DeviceFollower::Result DeviceFollower::reopen() {
  auto opened = rules_.open();
  if (!opened) return std::unexpected(std::move(opened.error()));
  name_ = std::move(*opened);
  return {};
}

}  // namespace tolvera

#pragma once
// Recording stand-ins for the capture engine and the noise suppressor: both pass audio
// through (scaled by the gains of the stages that run) and write down every call, in order,
// into one shared log.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/aec.hpp"

namespace tolvera::test {

struct ProcessingLog {
  std::mutex mutex;
  // "stages echo+ns" (or "echo", "ns", "off"), "render 160", "delay 40", "capture 160" and
  // "ns" (the stand-alone suppressor) in call order.
  std::vector<std::string> calls;
  float probability = 0.9f;  // what the suppressors report
  float suppressor_gain = 1.0f;
  float canceller_gain = 1.0f;  // what the canceller leaves of its capture input
  bool reject_capture = false;

  std::vector<std::string> take();
  size_t count(const std::string& call);
};

// Factories whose engines report into `log`. `engine`/`suppressor` false: that engine is
// not available.
ProcessingFactory recording_processing(std::shared_ptr<ProcessingLog> log, bool engine = true,
                                       bool suppressor = true);

}  // namespace tolvera::test

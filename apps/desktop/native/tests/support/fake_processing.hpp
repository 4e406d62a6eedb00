#pragma once
// Recording stand-ins for the echo canceller and the noise suppressor: both pass audio
// through unchanged and write down every call, in order, into one shared log.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/aec.hpp"

namespace tolvera::test {

struct ProcessingLog {
  std::mutex mutex;
  // "render", "delay 40", "capture 480", "ns" in call order.
  std::vector<std::string> calls;
  float probability = 0.9f;  // what the suppressor reports
  float suppressor_gain = 1.0f;
  float canceller_gain = 1.0f;  // what the canceller leaves of its capture input
  bool reject_capture = false;

  std::vector<std::string> take();
  size_t count(const std::string& call);
};

// Factories whose engines report into `log`. `canceller`/`suppressor` false: that engine is
// not available.
ProcessingFactory recording_processing(std::shared_ptr<ProcessingLog> log, bool canceller = true,
                                       bool suppressor = true);

}  // namespace tolvera::test

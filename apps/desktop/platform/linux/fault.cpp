#include "platform/fault.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "platform/log.hpp"

namespace tolvera::platform {
namespace {

std::atomic<FaultReporter> g_reporter{nullptr};

std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = (status == 0 && out != nullptr) ? out : name;
  std::free(out);
  return text;
}

}  // namespace

void set_fault_reporter(FaultReporter reporter) {
  g_reporter.store(reporter);
}

void report_fault(std::string_view thread, std::string_view description) {
  if (FaultReporter reporter = g_reporter.load()) {
    reporter(thread, description);
    return;
  }
  if (log::max_level() == log::Level::Off) return;
  log::write(log::Level::Error, "tolvera_translate_lib::platform",
             fmt::format("PANIC on thread {}: {}", thread, description));
}

std::string current_exception_text() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "no active exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("uncaught {}: {}", demangled(typeid(ex).name()), ex.what());
  } catch (...) {
    return "uncaught exception of an unknown type";
  }
}

}  // namespace tolvera::platform

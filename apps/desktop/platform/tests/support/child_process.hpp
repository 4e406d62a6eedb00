#pragma once
// Running code or the product's executable in a separate process, for behaviour that ends
// or replaces a process (fatal errors, exit codes, a second start).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvera::test {

struct ChildResult {
  bool exited = false;
  int exit_code = -1;
  bool signaled = false;
  int signal = 0;
  std::string out;         // standard output
  std::string err;         // standard error
  bool timed_out = false;  // killed at its deadline
};

// Forks and runs `body` in the child with standard output and error captured; the child
// ends with code 0 when `body` returns. Call from a test with no other threads running.
ChildResult run_in_child(const std::function<void()>& body);

// Runs a test's `body` in a child of its own (GTK and WebKit start once per process, so the
// test then holds when repeated in one process): its failures fail the test, its skip skips
// it, and what it printed is shown. A child still running after 200 s is described (its
// processes and stacks) and killed, with everything it started.
void test_in_child(const std::function<void()>& body);

// Forks and runs `body` in the child without waiting, its output discarded; the child ends
// with code 0 when `body` returns. Several may run at once.
int start_in_child(const std::function<void()>& body);
// Waits for a child started by start_in_child or start_program.
ChildResult wait_child(int pid);

enum class StdoutMode { Capture, Closed, ClosedPipe };

struct ExecOptions {
  std::map<std::string, std::optional<std::string>> env;  // none: unset
  StdoutMode stdout_mode = StdoutMode::Capture;
  // Killed after this long, when set.
  std::optional<std::chrono::steady_clock::duration> timeout{};
};

// Runs `program` with `args` (without the program path) and waits for it.
ChildResult run_program(const std::string& program, const std::vector<std::string>& args,
                        const ExecOptions& options = {});

// Starts `program` without waiting; its output is discarded.
int start_program(const std::string& program, const std::vector<std::string>& args,
                  const ExecOptions& options = {});
// Sends `signal` to a started program and waits for it.
ChildResult stop_program(int pid, int signal);

// The built executable tolvera_translate.
std::string product_executable();

// A program's environment with a private profile below `home` on `display` (none: no display):
// nothing of the user's is read or written, no session bus, output discarded.
ExecOptions private_profile(const std::string& home, std::optional<std::string> display);

}  // namespace tolvera::test

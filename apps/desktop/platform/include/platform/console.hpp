#pragma once
// The process's standard streams. Any thread; writes are unbuffered and never end the
// process (a closed stream or a reader that went away only loses the text).

#include <string_view>

namespace tolvera::platform {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Puts the null device on standard input, output and error where the process was started
// without them, so files opened later (the log itself) never take their numbers and receive
// what is written to those streams.
void reserve_standard_streams();

// Writing to a pipe whose reader went away fails instead of ending the process.
void ignore_broken_pipe();

int process_id();

// Writes `text` to a descriptor this process inherited; false when it is not open or the
// write fails.
bool write_descriptor(int fd, std::string_view text);

}  // namespace tolvera::platform

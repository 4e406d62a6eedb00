#pragma once
// Installing, querying and removing the virtual camera, from the application or the command
// line.

#include <optional>
#include <string>
#include <vector>

namespace tolvera {

// The camera modes of the command line (`args`: program path first). None when no camera
// switch is present; otherwise the mode's exit code after it printed its result.
std::optional<int> camera_cli(const std::vector<std::string>& args);

}  // namespace tolvera

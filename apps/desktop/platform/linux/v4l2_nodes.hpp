#pragma once
// The video<N> nodes of a device folder, shared by the webcam and the loopback backends.

#include <filesystem>
#include <vector>

namespace tolvera::platform {

// video<N> nodes in number order; none when the folder cannot be read.
std::vector<std::filesystem::path> v4l2_video_nodes(const std::filesystem::path& dir);

}  // namespace tolvera::platform

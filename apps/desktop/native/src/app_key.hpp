#pragma once
// Keys naming a call application: "exe:" plus the executable's file name, or "pkg:" plus a
// package name, "|" and its publisher. Any thread.

#include <string_view>

namespace tolvera {

// Whether the process whose image is at `image_path` is the application `key` names. The
// path is compared with its ASCII letters lower-cased and "/" read as "\".
bool app_key_matches(std::string_view key, std::string_view image_path);

}  // namespace tolvera

#pragma once
// Keys naming a call application: "exe:" plus the executable's file name, or "pkg:" plus a
// package name, "|" and its publisher. Any thread.

#include <string_view>

namespace tolvera {

// Whether the process whose image is at `image_path` is the application `key` names. The
// file name is compared lower-cased, with "/" and "\" both read as folder separators.
// Package keys name another system's install folders and never match here.
bool app_key_matches(std::string_view key, std::string_view image_path);

}  // namespace tolvera

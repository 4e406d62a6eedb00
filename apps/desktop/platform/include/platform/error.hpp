#pragma once
// The error value of the platform's fallible calls: what went wrong, as a kind a caller can
// branch on, and a text for the user or the log. A kind whose default is not its first
// enumerator names it as the second argument, so `Error{}` and `{.text = ...}` keep it.

#include <string>

namespace tolvera::platform {

template <class Kind, Kind DefaultKind = Kind{}>
struct Error {
  Kind kind = DefaultKind;
  std::string text;
};

}  // namespace tolvera::platform

#pragma once
// The settings module: the Settings record, its JSON reading and writing.

#include "settings/read.hpp"    // IWYU pragma: export
#include "settings/record.hpp"  // IWYU pragma: export

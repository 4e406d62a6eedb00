#pragma once
// The settings module: the Settings record with its JSON reading and writing, the language
// helpers, normalisation, the store file with its publication to the pages, and the server
// hello.

#include "settings/hello.hpp"      // IWYU pragma: export
#include "settings/languages.hpp"  // IWYU pragma: export
#include "settings/normalize.hpp"  // IWYU pragma: export
#include "settings/read.hpp"       // IWYU pragma: export
#include "settings/record.hpp"     // IWYU pragma: export
#include "settings/store.hpp"      // IWYU pragma: export

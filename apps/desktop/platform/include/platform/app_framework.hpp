#pragma once
// The application framework as the product sees it, one header per part: the handle that the
// product's functions receive as "the application" (app_handle.hpp), the builder that
// start-up fills and the event loop that owns the main thread (app_builder.hpp), events and
// commands (app_events.hpp), the facilities (app_facilities.hpp), managed state
// (app_state.hpp), window geometry (app_windows.hpp) and fatal errors (app_fatal.hpp).
// Backends: the system's (built by its backends.hpp), a deterministic headless fake for
// tests. Include the part you use; this header brings them all.

#include "platform/app_builder.hpp"
#include "platform/app_events.hpp"
#include "platform/app_facilities.hpp"
#include "platform/app_fatal.hpp"
#include "platform/app_handle.hpp"
#include "platform/app_state.hpp"
#include "platform/app_windows.hpp"

#pragma once
// The thread helper lives in the platform layer, which the runtime needs it in too.
#include "platform/thread.hpp"

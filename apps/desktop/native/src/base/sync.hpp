#pragma once
// The checked locks (Mutex, MutexLock, Guarded<T> and the TOLVERA_* annotations) live with the
// platform, whose own state uses them too; every layer reaches them through this header.

#include "platform/sync.hpp"

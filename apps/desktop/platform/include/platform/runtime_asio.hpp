#pragma once
// The runtime's Asio context for sockets and the coroutines that drive them, for .cpp files
// that run them. One thread runs it, so nothing run on it may block. Keep this header out of
// other headers: Asio is heavy to compile.

#include <boost/asio/io_context.hpp>

#include "platform/runtime.hpp"

namespace tolvera::platform {

boost::asio::io_context& io_context(Runtime& runtime);

}  // namespace tolvera::platform

#pragma once
// The runtime's Asio context, for .cpp files that run coroutines or sockets on it. Keep this
// header out of other headers: Asio is heavy to compile.

#include <boost/asio/io_context.hpp>

#include "platform/runtime.hpp"

namespace tolvera::platform {

boost::asio::io_context& io_context(Runtime& runtime);

}  // namespace tolvera::platform

#pragma once
// The runtime's Asio context, for .cpp files that run coroutines or sockets on it. Keep this
// header out of other headers.

#include <boost/asio/io_context.hpp>

namespace tolvera::rt {

// Starts the runtime when needed.
boost::asio::io_context& io_context();

}  // namespace tolvera::rt

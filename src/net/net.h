// Boost.Asio under the one name this program gives it, `net`, with its error code and its event
// loop by declaration only, for headers that pass them around without including the library.
#pragma once

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace sv {
namespace net = boost::asio;
// What an I/O operation reports.
using ErrorCode = boost::system::error_code;
}  // namespace sv

// Boost.Asio under the one name this program gives it, `net`, and its event loop by declaration
// only, for headers that pass loops around without including the library.
#pragma once

namespace boost::asio {
class io_context;
}

namespace sv {
namespace net = boost::asio;
}  // namespace sv

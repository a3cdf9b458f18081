// What Boost.Beast needs to end a WebSocket over ByteStream; included by the Beast files only.
#pragma once

#include <boost/beast/core/role.hpp>

#include "byte_stream.hpp"

namespace larkspire_tunnel {

template <class Handler>
void async_teardown(boost::beast::role_type, ByteStream& s, Handler&& h) {
  s.async_shutdown(std::forward<Handler>(h));
}
inline void beast_close_socket(ByteStream& s) { s.close(); }
inline void teardown(boost::beast::role_type, ByteStream& s, kit::error_code& ec) {
  s.close();
  ec = {};
}

}  // namespace larkspire_tunnel

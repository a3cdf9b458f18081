// Boost.Asio's TLS stream, compiled once (see asio_beast.cpp). A file of its own so that a
// program without TLS takes nothing of it from the archive and needs no libssl.
#include <boost/asio/ssl/impl/src.hpp>

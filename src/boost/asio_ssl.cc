// Asio's TLS streams, compiled once; only programs that speak TLS pull this in (and OpenSSL).
#include <boost/asio/ssl/impl/src.hpp>

// Asio's non-template code, compiled once here instead of inline in every source that uses Asio.
#include <boost/asio/impl/src.hpp>

// Beast's non-template code, compiled once instead of in every source that uses Beast.
#include <boost/beast/src.hpp>

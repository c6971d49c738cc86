// Asio's TLS layer compiled once, beside the one user of it (the service's Asio is compiled in
// base/asio_impl.cpp, which links no TLS library).
#include <boost/asio/ssl/impl/src.hpp>

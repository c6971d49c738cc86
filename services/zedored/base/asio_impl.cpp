// Asio compiled once here instead of in every file that includes it: the event loops of the
// listeners and of the provider client alike.
#include <boost/asio/impl/src.hpp>

#pragma once
// The service's endpoints. Adding one is a row here and a handler in handlers.hpp.
#include "http/route.hpp"
#include "main/handlers.hpp"

namespace zedored {

// Precondition: s outlives the table.
routeTable buildRoutes(const server& s);

}  // namespace zedored

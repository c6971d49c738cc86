#pragma once
// The service's endpoints. Adding one is a row here and a handler in handlers.hpp.
#include "http/route.hpp"
#include "main/handlers.hpp"

namespace zedored {

// Precondition: s outlives the table. cors: the planning routes' policy; nullptr: none.
routeTable buildRoutes(const server& s, const std::shared_ptr<const corsPolicy>& cors = nullptr);

}  // namespace zedored

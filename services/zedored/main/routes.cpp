/*
 * Maps the service's paths to the health handler and to the planning handlers of one server
 * object.
 */
#include "main/routes.hpp"

namespace zedored {

routeTable buildRoutes(const server& s, const std::shared_ptr<const corsPolicy>& cors) {
  auto atomize = [&s](const request& req, requestBody body, requestContext& ctx) {
    return s.handleAtomize(req, std::move(body), ctx);
  };
  auto extend = [&s](const request& req, requestBody body, requestContext& ctx) {
    return s.handleExtend(req, std::move(body), ctx);
  };
  // A row's position is also its index in the metrics, so opsView has to be given this same table.
  std::vector<route> rows;
  rows.push_back({"/healthz", {"GET", "HEAD"}, false, bodyPolicy::none, &server::handleHealth});
  rows.push_back({"/v1/atomize", {"POST"}, true, bodyPolicy::firstJSONValue, atomize, true, cors});
  rows.push_back({"/v1/extend", {"POST"}, true, bodyPolicy::firstJSONValue, extend, true, cors});
  return routeTable(std::move(rows));
}

}  // namespace zedored

#pragma once
// The service record and its endpoint handlers: read the ticket, ask the planner, write the reply.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "http/route.hpp"
#include "main/client_signals.hpp"
#include "main/shared_plans.hpp"
#include "plan/planner.hpp"

namespace zedored {

class server {
 public:
  // shared: the shared store's part of the planning endpoints; nullptr without one.
  explicit server(const planner& plans, clientSignals signals = {},
                  const sharedPlans* shared = nullptr)
      : planner_(plans), signals_(signals), shared_(shared) {}

  boost::asio::awaitable<reply> handleAtomize(const request& req, requestBody body,
                                              requestContext& ctx) const;
  boost::asio::awaitable<reply> handleExtend(const request& req, requestBody body,
                                             requestContext& ctx) const;
  static boost::asio::awaitable<reply> handleHealth(const request& req, requestBody body,
                                                    requestContext& ctx);

 private:
  // The plans' coroutines, which own the ticket while the model works; made, when given, learns
  // which path made the plan.
  boost::asio::awaitable<reply> atomizeTicket(requestContext& ctx, heldTicket ticket,
                                              planMade* made = nullptr) const;
  boost::asio::awaitable<reply> extendTicket(requestContext& ctx, heldTicket ticket,
                                             planMade* made = nullptr) const;

  // With the shared store (main/stored_handlers.cpp): the Idempotency-Key, then the ticket read
  // and the plan taken from the cache or made and kept there.
  boost::asio::awaitable<reply> servedWithStore(planEndpoint which, const request& req,
                                                requestBody body, requestContext& ctx) const;
  boost::asio::awaitable<reply> planWithCache(planEndpoint which, const storeDirectives& d,
                                              requestBody body, requestContext& ctx) const;
  boost::asio::awaitable<reply> cachedTicket(planEndpoint which, storeDirectives d, std::string key,
                                             heldTicket ticket, requestContext& ctx) const;

  const planner& planner_;
  clientSignals signals_;
  const sharedPlans* shared_;
};

// The ticket of a request body; failures are what the 400 reply says.
result<void> readTicket(requestBody body, derodizEequest& ticket);

}  // namespace zedored

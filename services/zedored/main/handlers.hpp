#pragma once
// The service record and its endpoint handlers: read the ticket, ask the planner, write the reply.
#include <boost/asio/awaitable.hpp>

#include "http/route.hpp"
#include "main/client_signals.hpp"
#include "plan/planner.hpp"

namespace zedored {

class server {
 public:
  explicit server(const planner& plans, clientSignals signals = {})
      : planner_(plans), signals_(signals) {}

  boost::asio::awaitable<reply> handleAtomize(const request& req, requestBody body,
                                              requestContext& ctx) const;
  boost::asio::awaitable<reply> handleExtend(const request& req, requestBody body,
                                             requestContext& ctx) const;
  static boost::asio::awaitable<reply> handleHealth(const request& req, requestBody body,
                                                    requestContext& ctx);

 private:
  // The plans' coroutines, which own the ticket while the model works.
  boost::asio::awaitable<reply> atomizeTicket(requestContext& ctx, heldTicket ticket) const;
  boost::asio::awaitable<reply> extendTicket(requestContext& ctx, heldTicket ticket) const;

  const planner& planner_;
  clientSignals signals_;
};

// The ticket of a request body; failures are what the 400 reply says.
result<void> readTicket(requestBody body, derodizEequest& ticket);

}  // namespace zedored

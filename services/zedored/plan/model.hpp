#pragma once
// How the planner reaches the model: one completion, system and user prompt in, the model's text
// out. The provider client (llm/) is the real one; tests bring their own.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/request_context.hpp"
#include "base/result.hpp"

namespace zedored {

struct languageModel {
  std::string name;  // reported as the plan's "model"
  // Failures carry their kind: transport, providerStatus or cancelled. Must be awaited on
  // ctx.loop()'s thread.
  std::function<boost::asio::awaitable<result<std::string>>(
      requestContext& ctx, std::string_view system, std::string_view user)>
      complete;
};

}  // namespace zedored

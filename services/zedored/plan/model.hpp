#pragma once
// How the planner reaches the model: one completion, system and user prompt in, the model's text
// out. The provider client (llm/) is the real one; tests bring their own.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/request_context.hpp"
#include "base/result.hpp"
#include "plan/trace.hpp"

namespace zedored {

struct languageModel {
  std::string name;  // reported as the plan's "model"
  // Failures carry their kind: transport, providerStatus or cancelled. The provider's status and
  // the tokens billed go to trace. Must be awaited on ctx.loop()'s thread.
  // The prompts are handed over: the model drops them once its request is built, so thousands of
  // waiting calls do not each hold them.
  std::function<boost::asio::awaitable<result<std::string>>(
      requestContext& ctx, planTrace& trace, std::string system, std::string user)>
      complete;
};

}  // namespace zedored

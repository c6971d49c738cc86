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

// The shape of an answer, for a provider asked to hold the model to it: a name for the tool or
// format that carries it, what it is for, and its JSON Schema (compact JSON text). Static.
struct answerShape {
  std::string_view name;
  std::string_view description;
  std::string_view schema;
};

struct promptPair {
  std::string system;
  std::string user;
  const answerShape* shape = nullptr;  // what the answer must look like; nullptr: unsaid
};

// Makes one completion's prompts, the same ones each time it is called. The provider client calls
// it again to write a request body anew, from inside its transport's callbacks: it does no I/O
// and never waits.
using promptMaker = std::function<promptPair()>;

struct languageModel {
  std::string name;  // reported as the plan's "model"
  // Failures carry their kind: transport, providerStatus or cancelled. The provider's status and
  // the tokens billed go to trace. Must be awaited on ctx.loop()'s thread; makePrompts must live
  // until the call ends.
  // The prompts are made on demand: the model drops them once its request is built and makes
  // them again only should the request have to be sent again, so thousands of waiting calls hold
  // neither prompts nor request bodies.
  std::function<boost::asio::awaitable<result<std::string>>(requestContext& ctx, planTrace& trace,
                                                            const promptMaker& makePrompts)>
      complete;
};

}  // namespace zedored

#pragma once
// The texts that clients, the provider and log readers see, byte for byte. They are part of the
// service's contract: tools and people match on them, so change none without changing the contract.
// Two kinds are built next to the checks that find them and are part of the contract too: the JSON
// reader's descriptions of malformed input (json/reader.cpp), and the outbound client's
// descriptions of transport failures, which quote curl's and the URL parser's words (llm/).
#include <string_view>

namespace zedored::texts {

// ---- log events: "msg" values ----
inline constexpr std::string_view listeningEvent = "zedored-mock listening";
inline constexpr std::string_view serveEvent = "serve";
// One line per request, with ACCESS_LOG.
inline constexpr std::string_view requestEvent = "request";
// With LOG_DETAIL: the settings in effect, and the drain's start and end.
inline constexpr std::string_view servingEvent = "serving";
inline constexpr std::string_view drainStartedEvent = "drain started";
inline constexpr std::string_view drainEndedEvent = "drain ended";
inline constexpr std::string_view retryEvent = "llm response failed validation, retrying once";
inline constexpr std::string_view atomizeFallbackEvent = "llm atomize failed, using fallback";
inline constexpr std::string_view extendFallbackEvent = "llm extend failed, using fallback";
// With LLM_FALLBACK_MODEL: the first model's path failed and the second model is asked.
inline constexpr std::string_view secondModelEvent = "llm model failed, asking the fallback model";
// The start-up event's "llm" attribute.
inline constexpr std::string_view llmOffline = "fallback (no api key)";
inline constexpr std::string_view llmPrefix = "anthropic:";
// Readiness on standard error, for tools and tests: + the bound port.
inline constexpr std::string_view servingOnPort = "zedored: serving on port ";
inline constexpr std::string_view metricsOnPort = "zedored: metrics on port ";

// ---- error envelope: codes and messages ----
inline constexpr std::string_view unauthorizedCode = "unauthorized";
inline constexpr std::string_view unauthorizedMessage = "missing or invalid bearer token";
inline constexpr std::string_view badRequestCode = "bad_request";
inline constexpr std::string_view noteRequiredCode = "note_required";
inline constexpr std::string_view noteRequiredMessage = "extensionNote is required";
inline constexpr std::string_view bodyTooLarge = "http: request body too large";
inline constexpr std::string_view unexpectedEOF = "unexpected EOF";
// Planning ran out of memory: status 500.
inline constexpr std::string_view internalErrorCode = "internal_error";
// Idempotency-Key, while the shared store is configured.
inline constexpr std::string_view invalidIdempotencyKeyCode = "invalid_idempotency_key";
inline constexpr std::string_view invalidIdempotencyKeyMessage =
    "Idempotency-Key must be one value of 1 to 255 visible ASCII characters";
inline constexpr std::string_view idempotencyInProgressCode = "idempotency_key_in_progress";
inline constexpr std::string_view idempotencyInProgressMessage =
    "a request with this Idempotency-Key is still being answered; retry later";
inline constexpr std::string_view idempotencyMismatchCode = "idempotency_key_mismatch";
inline constexpr std::string_view idempotencyMismatchMessage =
    "this Idempotency-Key was used with another request";
inline constexpr std::string_view outOfMemoryMessage = "out of memory while planning";
// OVERLOAD_STATUS: the model call was not sent and the caller is asked to come back (503).
inline constexpr std::string_view overloadedCode = "overloaded";
inline constexpr std::string_view inFlightLimitMessage =
    "too many model calls in flight; try again shortly";
inline constexpr std::string_view breakerOpenMessage =
    "model calls are paused after repeated provider failures; try again later";
// A request body that stalled for the header timeout or ran past the body timeout.
inline constexpr std::string_view bodyTimeout = "http: request body read timeout";

// ---- the router's own answers and interim replies ----
inline constexpr std::string_view notFoundBody = "404 page not found\n";
inline constexpr std::string_view methodNotAllowedBody = "Method Not Allowed\n";
inline constexpr std::string_view headerTooLargeBody = "431 Request Header Fields Too Large";
inline constexpr std::string_view badRequestBody = "400 Bad Request";
inline constexpr std::string_view unsupportedCodingBody = "501 Not Implemented";
inline constexpr std::string_view movedBodyTail = "\">Moved Permanently</a>.\n\n";
inline constexpr std::string_view continueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// ---- the metrics port's readiness ----
inline constexpr std::string_view readyBody = "ready\n";
inline constexpr std::string_view drainingBody = "draining\n";

// ---- plans: the model name of a deterministic plan and the notes ----
inline constexpr std::string_view fallbackModel = "offline-fallback";
inline constexpr std::string_view offlineSplitNote =
    "Deterministic split (no ANTHROPIC_API_KEY configured).";
inline constexpr std::string_view offlineExtensionNote =
    "Deterministic extension (no ANTHROPIC_API_KEY configured).";
// "LLM unavailable (" + the error + one of the two tails.
inline constexpr std::string_view unavailableHead = "LLM unavailable (";
inline constexpr std::string_view unavailableSplitTail = "); deterministic split.";
inline constexpr std::string_view unavailableExtensionTail = "); deterministic extension.";
// Both models failed: the first's error + secondModelHead + the second's name + ": " + the
// second's error, between unavailableHead and a tail. Left out for lack of time, the second's
// part is secondNotAskedHead + seconds left + secondNotAskedMiddle + the bound +
// secondNotAskedTail.
inline constexpr std::string_view secondModelHead = "; fallback model ";
inline constexpr std::string_view secondNotAskedHead = ": not asked, ";
inline constexpr std::string_view secondNotAskedMiddle = " s left of the ";
inline constexpr std::string_view secondNotAskedTail = " s plan bound";
// " Task count capped at " + count + capTail.
inline constexpr std::string_view capHead = " Task count capped at ";
inline constexpr std::string_view capTail = " to bound the reply size.";
// The error in the notes of a plan whose model call gave way to the drain's deadline.
inline constexpr std::string_view drainCut =
    "model call cancelled: the service is shutting down and its drain deadline is near";

// ---- deterministic tasks ----
inline constexpr std::string_view partWord = " \u2014 part ";  // title " — part i of n"
inline constexpr std::string_view ofWord = " of ";
inline constexpr std::string_view splitDescriptionHead = "Deterministic offline split ";
inline constexpr std::string_view splitDescriptionMiddle = " of:\n\n";  // "i/n of:\n\n"
inline constexpr std::string_view extensionTitleWord = " \u2014 extension: ";
inline constexpr std::string_view extensionDescriptionHead =
    "Deterministic offline extension of the source task.\n\nRequested scope: ";
inline constexpr std::string_view extensionCriterionHead = "extension scope implemented: ";

// ---- the model path: validation, retry, provider replies ----
inline constexpr std::string_view noTasks = "no tasks in response";
inline constexpr std::string_view invalidTask = "invalid task entry";
inline constexpr std::string_view noTask = "no task in response";
inline constexpr std::string_view invalidAfterRetry = "invalid JSON after retry: ";
inline constexpr std::string_view retrySuffix =
    "\n\nIMPORTANT: your previous reply was not valid JSON matching the schema. Reply with ONLY the "
    "JSON object.";
inline constexpr std::string_view decodeChatPrefix = "decode chat completion: ";
inline constexpr std::string_view noChoices = "no choices in response";
inline constexpr std::string_view decodeMessagesPrefix = "decode messages response: ";
inline constexpr std::string_view noTextContent = "no text content in response";
inline constexpr std::string_view statusPrefix = "llm api status ";  // + status + ": " + body
// Calls not sent: + the limit in effect.
inline constexpr std::string_view tooManyCalls = "too many model calls in flight: ";
// "circuit breaker open after " + count + breakerFailuresTail + the error that opened it.
inline constexpr std::string_view breakerOpenHead = "circuit breaker open after ";
inline constexpr std::string_view breakerFailuresTail = " consecutive failures; last error: ";
inline constexpr std::string_view breakerProbeFailed =
    "circuit breaker open after a failed probe; last error: ";

}  // namespace zedored::texts

namespace zedored {
// Tests and tools spell the retry sentence without the namespace.
using texts::retrySuffix;
}  // namespace zedored

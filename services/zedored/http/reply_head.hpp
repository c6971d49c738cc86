#pragma once
// The head of a reply as the session writes it.
#include <string>
#include <string_view>

#include "http/reply.hpp"

namespace zedored {

// The Date header's value for now; it changes once a second and each loop thread keeps its own.
std::string_view httpDate();

// close: the connection ends after this reply; keepAlive10: an HTTP/1.0 peer asked to keep it;
// requestId: echoed as X-Request-Id when not empty.
void serializeHead(std::string& head, const reply& r, bool close, bool keepAlive10 = false,
                   std::string_view requestId = {});

}  // namespace zedored

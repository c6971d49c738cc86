#pragma once
// The bearer gate of the routes that ask for it. The session runs it before any 100 Continue or
// body read, so a refused request costs nothing more.
#include <string_view>

#include "http/reply.hpp"

namespace zedored {

// True when authorization is exactly "Bearer " + token, or no token is configured.
bool tokenAccepted(std::string_view token, std::string_view authorization);

// The refusal: 401 with the error envelope.
void writeUnauthorized(reply& w);

}  // namespace zedored

#include "http/gate.hpp"

#include "base/texts.hpp"

namespace zedored {

bool tokenAccepted(std::string_view token, std::string_view authorization) {
  if (token.empty()) return true;
  constexpr std::string_view scheme = "Bearer ";
  // Constant time in the token's bytes, so the comparison does not leak how much matched.
  const std::size_t expected = scheme.size() + token.size();
  unsigned diff = authorization.size() == expected ? 0u : 1u;
  for (std::size_t i = 0; i < expected; ++i) {
    const unsigned char want =
        static_cast<unsigned char>(i < scheme.size() ? scheme[i] : token[i - scheme.size()]);
    const unsigned char got =
        i < authorization.size() ? static_cast<unsigned char>(authorization[i]) : 0u;
    diff |= static_cast<unsigned>(want ^ got);
  }
  return diff == 0;
}

void writeUnauthorized(reply& w) {
  writeErr(w, 401, texts::unauthorizedCode, texts::unauthorizedMessage);
  // HTTP asks every 401 to name the scheme that would be accepted.
  w.headers.emplace_back("WWW-Authenticate", "Bearer");
}

}  // namespace zedored

#include "http/reply.hpp"

namespace zedored {

void writeRouterText(reply& w, unsigned status, std::string_view body) {
  w.status = status;
  w.contentType = "text/plain; charset=utf-8";
  w.headers.emplace_back("X-Content-Type-Options", "nosniff");
  w.body.assign(body);
}

}  // namespace zedored

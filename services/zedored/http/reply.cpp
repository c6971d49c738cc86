/*
 * Fills plain-text replies and rebuilds the bytes of a reply made of ranges, copying each from
 * body or reading it through the block's descriptor.
 */
#include "http/reply.hpp"

#include <unistd.h>

#include <cerrno>

namespace zedored {

void writeRouterText(reply& w, unsigned status, std::string_view body) {
  w.status = status;
  w.contentType = "text/plain; charset=utf-8";
  w.headers.emplace_back("X-Content-Type-Options", "nosniff");
  w.body.assign(body);
}

std::string wholeBody(const reply& w) {
  if (w.pieces.empty()) return w.body;
  std::string out;
  out.reserve(w.wireSize());
  for (const auto& r : w.pieces) {
    if (!r.inBlock) {
      out.append(w.body, r.offset, r.length);
      continue;
    }
    // Grows the output so pread can fill it in place, then cuts it to what arrived: if the file
    // ends after 3 of 10 bytes, 3 stay. Without a block the range adds nothing.
    const std::size_t start = out.size();
    out.resize(start + r.length);
    std::size_t got = 0;
    while (got < r.length && w.block) {
      const ssize_t n = ::pread(w.block->fd(), out.data() + start + got, r.length - got,
                                static_cast<off_t>(r.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(start + got);
  }
  return out;
}

}  // namespace zedored

// The reply writer and the log line writer on arbitrary texts: the output is always valid UTF-8
// and one valid JSON value (a log line: one object and a line feed).
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/escape.hpp"
#include "base/logger.hpp"
#include "http/reply.hpp"
#include "main/replies.hpp"

using namespace zedored;

namespace {

// Decodes one code point at a time, so overlong forms, surrogates and values past U+10FFFF are
// refused as well as broken sequences. An empty text is valid.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes; a stray continuation
    // byte such as 0x80 matches no case and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by length: C0 80 decodes to 0, below least[2], and is refused as overlong.
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void checkJSON(std::string_view s) {
  if (!validUTF8(s)) std::abort();
  boost::system::error_code ec;
  (void)boost::json::parse(s, ec);
  // parse takes the whole text, so anything but white space after the first value sets ec too.
  if (ec) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is cut at zero bytes into the texts of a task.
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    // After seven cuts there are eight parts, and later zero bytes stay in the last text.
    if (data[i] == 0 && parts.size() < 8) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  // The code below reads parts[0] to parts[3] and begin() + 2, so short or empty input is padded
  // with empty texts.
  parts.resize(std::max<std::size_t>(parts.size(), 4));
  subTask t;
  t.Title = parts[0];
  t.Description = parts[1];
  t.AcceptanceCriteria = std::vector<std::string>(parts.begin() + 2, parts.end());
  t.EffortCoefficient = size == 0 ? 0 : static_cast<double>(data[0]) / 7.0;
  const std::vector<subTask> tasks{t, t};

  reply w;
  writeJSON(w, 200, atomizeReply{parts[2], parts[3], tasks});
  const std::string body = wholeBody(w);
  if (body.empty() || body.back() != '\n') std::abort();
  checkJSON(std::string_view(body).substr(0, body.size() - 1));
  writeErr(w, 400, parts[0], parts[1]);
  checkJSON(std::string_view(w.body).substr(0, w.body.size() - 1));

  const std::string line = formatLogLine("2026-01-01T00:00:00Z", logLevel::warn, parts[0],
                                         {{parts[1], parts[2]}, {"err", parts[3]}});
  // The first line feed must be the last byte: one inside a text has to come out escaped, or it
  // would split the entry.
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  checkJSON(std::string_view(line).substr(0, line.size() - 1));
  return 0;
}

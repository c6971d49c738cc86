#include "plan/prompts.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "base/text.hpp"

namespace zedored {

std::string ticketPrompt(const derodizEequest& req) {
  std::string p;
  p.reserve(req.Title.size() + req.Description.size() + 64);
  p.append("TICKET: ").append(req.Title).append("\n\nDESCRIPTION:\n").append(req.Description);
  p.push_back('\n');
  if (req.AcceptanceCriteria && !req.AcceptanceCriteria->empty()) {
    p.append("\nACCEPTANCE CRITERIA:\n");
    for (const auto& c : *req.AcceptanceCriteria) p.append("- ").append(c).push_back('\n');
  }
  if (req.Links && !req.Links->empty()) {
    p.append("\nLINKS: ");
    for (std::size_t i = 0; i < req.Links->size(); ++i) {
      if (i != 0) p.append(", ");
      p.append((*req.Links)[i]);
    }
    p.push_back('\n');
  }
  if (req.Attachments) {
    for (const auto& a : *req.Attachments) {
      p.append("ATTACHMENT: ").append(a.Name).append(" (").append(a.MimeType).append(") ");
      p.append(a.URL).push_back('\n');
    }
  }
  return p;
}

std::string atomizeSystemPrompt(std::int64_t minT, std::int64_t maxT) {
  std::string p =
      "You are an expert software project planner. You split one ticket into small, well-scoped, "
      "independently deliverable developer tasks.\n"
      "Respond with ONLY a JSON object, no prose and no markdown fences, exactly matching:\n"
      "{\"tasks\":[{\"title\":\"...\",\"description\":\"...\",\"acceptanceCriteria\":[\"...\"],"
      "\"effortCoefficient\":0.25}],\"notes\":\"short advice for the consultant\"}\n"
      "Rules: between ";
  p.append(std::to_string(minT)).append(" and ").append(std::to_string(maxT));
  p.append(
      " tasks; every effortCoefficient is a number in (0,1]; all effortCoefficients MUST sum to "
      "exactly 1.0; titles are concise; descriptions are self-contained instructions; each task "
      "has 1-4 testable acceptance criteria.");
  return p;
}

std::string atomizeUserPrompt(const derodizEequest& req) {
  std::string p = ticketPrompt(req);
  if (!req.SubdivisionNote.empty()) p.append("\nCONSULTANT NOTE: ").append(req.SubdivisionNote);
  return p;
}

const std::string_view extendSystemPrompt =
    "You are an expert software project planner. You design exactly ONE additional sibling task "
    "that extends the given task's functionality per the extension note.\n"
    "Respond with ONLY a JSON object, no prose and no markdown fences, exactly matching:\n"
    "{\"task\":{\"title\":\"...\",\"description\":\"...\",\"acceptanceCriteria\":[\"...\"],"
    "\"effortCoefficient\":0.4},\"notes\":\"short advice\"}\n"
    "Rules: effortCoefficient is the effort RELATIVE to the source task, a number in (0,2].";

std::string extendUserPrompt(const derodizEequest& req) {
  std::string p = ticketPrompt(req);
  p.append("\nEXTENSION NOTE (required scope): ").append(req.ExtensionNote);
  return p;
}

namespace {

// Decodes one code point at s[i]; an invalid byte decodes as U+FFFD of length 1.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (*p < 0x80) {
    len = 1;
    return *p;
  }
  len = utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  return utf8Decode(p, len);
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 0;
    const char32_t c = decodeAt(s, b, len);
    // An invalid byte also decodes as U+FFFD, which is not space, so this stops there.
    if (!isUnicodeSpace(c)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len = 0;
    const char32_t c = decodeAt(s, start, len);
    if (start + len != e || !isUnicodeSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string_view stripFences(std::string_view s) {
  s = trimUnicodeSpace(s);
  const auto i = s.find('{');
  const auto j = s.rfind('}');
  if (i != std::string_view::npos && j != std::string_view::npos && j > i) {
    return s.substr(i, j - i + 1);
  }
  return s;
}

error validateAtomize(std::string_view text, atomizeAnswer& into) {
  if (auto r = readWhole(stripFences(text), into)) return error::of(r.message);
  if (!into.Tasks || into.Tasks->empty()) return error::of("no tasks in response");
  for (const auto& t : *into.Tasks) {
    if (t.Title.empty() || t.EffortCoefficient <= 0) return error::of("invalid task entry");
  }
  return {};
}

error validateExtend(std::string_view text, extendAnswer& into) {
  if (auto r = readWhole(stripFences(text), into)) return error::of(r.message);
  if (into.Task.Title.empty()) return error::of("no task in response");
  return {};
}

namespace {

void appendMessage(std::string& out, std::string_view content, std::string_view role) {
  out.append("{\"content\":");
  appendJSONString(out, content);
  out.append(",\"role\":");
  appendJSONString(out, role);
  out.push_back('}');
}

}  // namespace

namespace {

// Room for the texts and their escapes, so the body is allocated once and not doubled.
std::size_t bodySizeHint(std::string_view model, std::string_view system, std::string_view user) {
  const std::size_t texts = system.size() + user.size() + model.size();
  return texts + texts / 8 + 128;
}

}  // namespace

std::string openAIRequestBody(std::string_view model, std::string_view system,
                              std::string_view user) {
  std::string b;
  b.reserve(bodySizeHint(model, system, user));
  b.append("{\"max_tokens\":4096,\"messages\":[");
  appendMessage(b, system, "system");
  b.push_back(',');
  appendMessage(b, user, "user");
  b.append("],\"model\":");
  appendJSONString(b, model);
  b.push_back('}');
  return b;
}

std::string nativeRequestBody(std::string_view model, std::string_view system,
                              std::string_view user) {
  std::string b;
  b.reserve(bodySizeHint(model, system, user));
  b.append("{\"max_tokens\":4096,\"messages\":[");
  appendMessage(b, user, "user");
  b.append("],\"model\":");
  appendJSONString(b, model);
  b.append(",\"system\":");
  appendJSONString(b, system);
  b.push_back('}');
  return b;
}

result<std::string> decodeChatCompletion(std::string_view body) {
  chatCompletionReply reply;
  if (auto r = readWhole(body, reply)) {
    return error::of(r.message).wrap("decode chat completion: ");
  }
  if (!reply.Choices || reply.Choices->empty()) return error::of("no choices in response");
  return std::move(reply.Choices->front().Message.Content);
}

result<std::string> decodeMessagesReply(std::string_view body) {
  messagesReply reply;
  if (auto r = readWhole(body, reply)) {
    return error::of(r.message).wrap("decode messages response: ");
  }
  if (reply.Content) {
    for (auto& block : *reply.Content) {
      if (block.Type == "text") return std::move(block.Text);
    }
  }
  return error::of("no text content in response");
}

std::string statusError(int status, std::string_view body) {
  std::size_t cut = 0;
  for (int points = 0; cut < body.size() && points < 300; ++points) {
    std::size_t len = 0;
    decodeAt(body, cut, len);
    cut += len;
  }
  std::string e = "llm api status " + std::to_string(status) + ": ";
  e.append(body.substr(0, cut));
  return e;
}

}  // namespace zedored

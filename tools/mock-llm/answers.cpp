#include "answers.hpp"

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <boost/json.hpp>
#include <cstdint>

namespace mockllm {

namespace beast = boost::beast;
namespace json = boost::json;
using boost::system::error_code;

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string wrapText(dialect d, const std::string& text, const tokenScript& u) {
  json::object o;
  o["id"] = "mock";
  if (d == dialect::chat) {
    o["object"] = "chat.completion";
    json::object msg;
    msg["role"] = "assistant";
    msg["content"] = text;
    json::object choice;
    choice["index"] = 0;
    choice["message"] = std::move(msg);
    choice["finish_reason"] = "stop";
    o["choices"] = json::array{std::move(choice)};
    json::object usage;
    usage["prompt_tokens"] = u.input + u.cacheRead + u.cacheWrite;
    usage["completion_tokens"] = u.output;
    usage["total_tokens"] = u.input + u.cacheRead + u.cacheWrite + u.output;
    usage["prompt_tokens_details"] = json::object{{"cached_tokens", u.cacheRead}};
    o["usage"] = std::move(usage);
  } else {
    o["type"] = "message";
    o["role"] = "assistant";
    json::object part;
    part["type"] = "text";
    part["text"] = text;
    o["content"] = json::array{std::move(part)};
    o["stop_reason"] = "end_turn";
    json::object usage;
    usage["input_tokens"] = u.input;
    usage["output_tokens"] = u.output;
    usage["cache_creation_input_tokens"] = u.cacheWrite;
    usage["cache_read_input_tokens"] = u.cacheRead;
    o["usage"] = std::move(usage);
  }
  return json::serialize(o);
}

std::string_view structureField(dialect d, std::string_view body) {
  const std::string_view field = d == dialect::messages ? "tool_choice" : "response_format";
  if (body.find("\"" + std::string(field) + "\"") == std::string_view::npos) return {};
  return field;
}

std::string toolName(std::string_view body) {
  error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return "tool";
  const auto* choice = v.get_object().if_contains("tool_choice");
  if (choice == nullptr || !choice->is_object()) return "tool";
  const auto* name = choice->get_object().if_contains("name");
  return name != nullptr && name->is_string() ? std::string(name->get_string()) : "tool";
}

std::string wrapToolUse(const std::string& tool, const std::string& text, const tokenScript& u) {
  json::object o = json::parse(wrapText(dialect::messages, "", u)).as_object();
  error_code ec;
  json::value input = json::parse(text, ec);
  if (ec || !input.is_object()) input = json::object{{"answer", text}};
  json::object part;
  part["type"] = "tool_use";
  part["id"] = "toolu_mock";
  part["name"] = tool;
  part["input"] = std::move(input);
  o["content"] = json::array{std::move(part)};
  o["stop_reason"] = "tool_use";
  return json::serialize(o);
}

std::string refusal(dialect d, std::string_view field) {
  json::object e;
  e["type"] = "invalid_request_error";
  e["message"] = std::string(field) + ": Extra inputs are not permitted";
  json::object o;
  if (d == dialect::messages) o["type"] = "error";
  o["error"] = std::move(e);
  return json::serialize(o);
}

std::string gzipped(std::string_view plain) {
  namespace zlib = beast::zlib;
  zlib::deflate_stream ds;
  ds.reset(6, 15, 8, zlib::Strategy::normal);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::size_t head = out.size();
  out.resize(head + ds.upper_bound(plain.size()) + 8);
  zlib::z_params zs;
  zs.next_in = plain.data();
  zs.avail_in = plain.size();
  zs.next_out = out.data() + head;
  zs.avail_out = out.size() - head;
  error_code ec;
  ds.write(zs, zlib::Flush::finish, ec);  // the output room is enough to finish in one call
  out.resize(head + zs.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(plain.data(), plain.size());
  for (std::uint32_t v :
       {static_cast<std::uint32_t>(crc.checksum()), static_cast<std::uint32_t>(plain.size())}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

std::optional<dialect> providerDialect(std::string_view path) {
  if (endsWith(path, "/chat/completions")) return dialect::chat;
  if (endsWith(path, "/messages")) return dialect::messages;
  return std::nullopt;
}

}  // namespace mockllm

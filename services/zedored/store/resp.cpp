/*
 * Writes commands in RESP and turns the bytes that come back into storeReply values. Received
 * bytes gather in hiredis's reader through feed; next is then to be called until it yields
 * nullopt, since one feed may complete several replies.
 */
#include "store/resp.hpp"

#include <hiredis/hiredis.h>

namespace zedored {

// Lengths count bytes and nothing is escaped, so arguments may hold CRLF or zeros: {"AUTH", "pw"}
// becomes *2, $4, AUTH, $2, pw, each ended by CRLF. The text is appended, so several commands can
// share one buffer.
void appendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  out.push_back('*');
  out.append(std::to_string(args.size()));
  out.append("\r\n");
  for (const std::string_view a : args) {
    out.push_back('$');
    out.append(std::to_string(a.size()));
    out.append("\r\n");
    out.append(a);
    out.append("\r\n");
  }
}

namespace {

storeReply convert(const redisReply& r) {
  storeReply out;
  switch (r.type) {
    case REDIS_REPLY_STATUS:
      out.kind = storeReply::type::status;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = storeReply::type::error;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = storeReply::type::integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = storeReply::type::text;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = storeReply::type::array;
      out.items.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.items.push_back(convert(*r.element[i]));
      break;
    // Nil, and reply types without a case above, end up as nil.
    default:
      out.kind = storeReply::type::nil;
      break;
  }
  return out;
}

}  // namespace

respReader::respReader(std::size_t limit) : r_(redisReaderCreate()), limit_(limit) {}

respReader::~respReader() {
  if (r_ != nullptr) redisReaderFree(r_);
}

result<void> respReader::feed(std::string_view bytes) {
  if (r_ == nullptr) return error::transport("store: out of memory");
  // Bytes not yet made into replies: a bulk string announced larger than any value the service
  // stores would otherwise be gathered for as long as the store sends.
  if (r_->len - r_->pos + bytes.size() > limit_) {
    return error::transport("store: reply larger than " + std::to_string(limit_) + " bytes");
  }
  if (redisReaderFeed(r_, bytes.data(), bytes.size()) != REDIS_OK) {
    return error::transport("store: " + std::string(r_->errstr));
  }
  return {};
}

result<std::optional<storeReply>> respReader::next() {
  if (r_ == nullptr) return error::transport("store: out of memory");
  void* raw = nullptr;
  if (redisReaderGetReply(r_, &raw) != REDIS_OK) {
    return error::transport("store: unreadable reply: " + std::string(r_->errstr));
  }
  // No error and no reply: the bytes so far end inside a reply, or there are none.
  if (raw == nullptr) return std::optional<storeReply>();
  auto* reply = static_cast<redisReply*>(raw);
  // convert copies everything, so the hiredis object can be freed right after.
  std::optional<storeReply> out(convert(*reply));
  freeReplyObject(reply);
  return out;
}

}  // namespace zedored

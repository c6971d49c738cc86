#pragma once
// The store's wire protocol (RESP2): commands written as arrays of bulk strings, and replies read
// with hiredis's reply reader, which takes the bytes however they were split on the way.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct redisReader;

namespace zedored {

struct storeReply {
  enum class type : std::uint8_t { status, error, integer, nil, text, array };
  type kind = type::nil;
  std::string text;  // status, error and bulk string
  long long integer = 0;
  std::vector<storeReply> items;  // array

  bool isOK() const { return kind == type::status && text == "OK"; }
};

// Appends one command: *N, then $len and the bytes of each argument.
void appendCommand(std::string& out, std::initializer_list<std::string_view> args);

// Bytes in, whole replies out. A reply stream that is not RESP, or that holds more than limit
// bytes not yet read into a reply, is an error; the connection is of no further use then.
class respReader {
 public:
  explicit respReader(std::size_t limit);
  ~respReader();
  respReader(const respReader&) = delete;
  respReader& operator=(const respReader&) = delete;

  result<void> feed(std::string_view bytes);
  // The next whole reply, nullopt until its last byte has arrived.
  result<std::optional<storeReply>> next();

 private:
  redisReader* r_;
  std::size_t limit_;
};

}  // namespace zedored

#pragma once
// SHA-256 (OpenSSL's EVP), for the store's keys and the fingerprints of requests.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zedored {

class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;

  sha256& update(std::string_view bytes);
  // A part of a composite key: its length first, so that no two sequences of parts hash alike.
  sha256& part(std::string_view bytes);
  // Lower-case hex of the digest; the hash takes no more input after it.
  std::string hex();

 private:
  void* ctx_;
};

std::string sha256Hex(std::string_view bytes);

}  // namespace zedored

/*
 * Feeds bytes into one OpenSSL digest context that lives as long as the object, then reads the
 * result out as hex.
 */
#include "store/digest.hpp"

#include <openssl/evp.h>

namespace zedored {

namespace {

// Fetched once: OpenSSL 3 otherwise looks the algorithm up among its providers on every init.
const EVP_MD* sha256Method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

sha256::sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256Method(), nullptr);
}

sha256::~sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

sha256& sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
  return *this;
}

// The parts "ab", "c" are hashed as 2:ab1:c and the parts "a", "bc" as 1:a2:bc, though both join
// to abc.
sha256& sha256::part(std::string_view bytes) {
  const std::string length = std::to_string(bytes.size()) + ":";
  update(length);
  return update(bytes);
}

std::string sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // High nibble first, two digits a byte: 0xAF becomes af, so SHA-256's 32 bytes give 64
  // characters.
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) { return sha256().update(bytes).hex(); }

}  // namespace zedored

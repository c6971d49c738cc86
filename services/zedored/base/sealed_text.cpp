/*
 * Fills an anonymous memory file by appending at a tracked offset, then fixes its contents with
 * kernel seals; the destructor closes the descriptor.
 */
#include "base/sealed_text.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace zedored {

std::shared_ptr<sealedText> sealedText::create() {
  const int fd = ::memfd_create("zedored-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  return std::shared_ptr<sealedText>(new sealedText(fd));
}

sealedText::~sealedText() {
  if (fd_ >= 0) ::close(fd_);
}

bool sealedText::append(std::string_view bytes) {
  if (failed_ || sealed_) return false;
  while (!bytes.empty()) {
    // pwrite may take only part of the bytes, so size_ advances by n and the loop offers the rest
    // at the new end.
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    size_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sealedText::seal() {
  if (sealed_) return true;
  if (failed_) return false;
  // F_SEAL_SEAL also bars later changes to the set of seals.
  constexpr int seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (::fcntl(fd_, F_ADD_SEALS, seals) != 0) return false;
  sealed_ = true;
  return true;
}

}  // namespace zedored

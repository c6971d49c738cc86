#pragma once
// Bytes written once into an anonymous memory file and then sealed against any change. A socket
// is fed from its pages with sendfile, as often as a reply repeats them, without copying them
// through the process; the pages are the kernel's, so they do not count in the heap either.
#include <cstddef>
#include <memory>
#include <string_view>

namespace zedored {

class sealedText {
 public:
  // Null when the system gives no such file (descriptors exhausted, no memfd): the caller then
  // keeps the bytes in memory as before.
  static std::shared_ptr<sealedText> create();
  ~sealedText();
  sealedText(const sealedText&) = delete;
  sealedText& operator=(const sealedText&) = delete;

  // Adds bytes at the end; false when the file could not take them all, after which nothing more
  // is added. Only before seal().
  bool append(std::string_view bytes);
  // No byte changes from here on: what a socket was handed is what the peer receives, even when
  // the kernel sends it again later. False when the seals could not be set; the bytes stay
  // usable, as only this object holds the file.
  bool seal();

  int fd() const { return fd_; }
  std::size_t size() const { return size_; }
  bool sealed() const { return sealed_; }
  bool failed() const { return failed_; }

 private:
  explicit sealedText(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::size_t size_ = 0;
  bool sealed_ = false;
  bool failed_ = false;
};

}  // namespace zedored

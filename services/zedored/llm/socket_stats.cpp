// The kernel's own figures of a TCP socket. <linux/tcp.h> has the fields the C library's
// <netinet/tcp.h> lacks, and the two cannot meet in one file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zedored::curlclient {

std::optional<std::uint64_t> bytesSent(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) return std::nullopt;
  return info.tcpi_bytes_sent;
}

}  // namespace zedored::curlclient

#include "black_hole.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace mockllm {

int cannotListen(unsigned short port, std::string_view reason) {
  std::cerr << "mock-llm: cannot listen on port " << port << ": " << reason << '\n';
  return 1;
}

int blackHole(unsigned short port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 0) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return cannotListen(port, std::strerror(errno));
  }
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "mock-llm: black hole: " << std::strerror(errno) << '\n';
    return 1;
  }
  // The same words as the serving mode's, so whoever starts the mock waits for one line.
  std::cout << "mock-llm black hole listening on port " << ntohs(addr.sin_port) << std::endl;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace mockllm

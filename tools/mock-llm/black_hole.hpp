#pragma once
// The mock's modes besides serving, and the line it ends with when it cannot listen.
#include <string_view>

namespace mockllm {

// One plain line, the port as asked for (0: any free one) and the system's reason; returns the
// exit status.
int cannotListen(unsigned short port, std::string_view reason);

// A provider that has vanished from the network: a listening socket whose accept queue is full
// (its backlog 0 taken by one connection of its own) drops every further SYN, so connects to it
// hang until the caller's own bound, as with a black-holed route, yet on loopback. Returns the
// exit status on SIGINT or SIGTERM.
int blackHole(unsigned short port);

}  // namespace mockllm

// mock-llm: a scriptable loopback stand-in for the LLM provider, speaking the
// OpenAI-compatible (/chat/completions) and native (/messages) dialects.
// Single event-loop thread. The script and its answers are in script.hpp, the bodies in the
// dialects in answers.hpp, what it keeps between calls in state.hpp, the HTTP side in
// session.hpp, and the black hole mode in black_hole.hpp.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "base/os.hpp"
#include "black_hole.hpp"
#include "script.hpp"
#include "session.hpp"
#include "state.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

int usage() {
  std::cerr << "usage: mock-llm [--port N] [--black-hole]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  bool hole = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view val;
    if (a == "--black-hole") {
      hole = true;
      continue;
    }
    if (a == "--port" && i + 1 < argc) {
      val = argv[++i];
    } else if (a.starts_with("--port=")) {
      val = a.substr(7);
    } else {
      return usage();
    }
    char* end = nullptr;
    std::string v(val);
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 0 || n > 65535) return usage();
    port = static_cast<unsigned short>(n);
  }

  if (hole) return mockllm::blackHole(port);
  zedored::raiseOpenFileLimit();
  mockllm::gState.script = mockllm::defaultScript();

  try {
    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(65535, ec);
    if (ec) return mockllm::cannotListen(port, ec.message());

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const error_code&, int) { ioc.stop(); });

    asio::co_spawn(ioc, mockllm::acceptLoop(acceptor), asio::detached);

    std::cout << "mock-llm listening on port " << acceptor.local_endpoint().port() << std::endl;
    ioc.run();
    // Skip unwinding thousands of suspended connections; nothing else needs flushing.
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::cerr << "mock-llm: " << e.what() << '\n';
    return 1;
  }
}

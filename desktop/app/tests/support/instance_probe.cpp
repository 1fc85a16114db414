// A stranger at the single-instance socket, for the tests: run as another user inside the
// test's network namespace, it holds the name or knocks at it and tells what it saw.
//   instance-probe hold NAME   prints "held", then for the first connection
//                              "connected uid=U bytes=N" (what the launch sent before it left)
//   instance-probe knock NAME  prints "answered", "closed" (no answer) or "timeout"
#include <cstdio>
#include <cstring>
#include <string>

#include "quorvel/sys/file_io.hpp"
#include "quorvel/sys/local_socket.hpp"

namespace {

using namespace std::chrono_literals;

int hold(const std::string& name) {
  auto listener = quorvel::sys::listen_abstract(name);
  if (!listener) {
    std::printf("failed %s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  if (quorvel::sys::wait_readable(listener->get(), 60s) != true) return 1;
  auto connection = quorvel::sys::accept_connection(listener->get());
  if (!connection) return 1;
  auto peer = quorvel::sys::peer_credentials(connection->get());
  std::size_t total = 0;
  for (;;) {
    if (quorvel::sys::wait_readable(connection->get(), 30s) != true) break;
    std::byte chunk[256];
    auto read = quorvel::sys::read_some(connection->get(), chunk);
    if (!read || *read == 0) break;
    total += *read;
  }
  std::printf("connected uid=%u bytes=%zu\n", peer ? peer->uid : ~0u, total);
  return 0;
}

int knock(const std::string& name) {
  auto connection = quorvel::sys::connect_abstract(name);
  if (!connection) {
    std::printf("failed %s\n", connection.error().message().c_str());
    return 1;
  }
  auto ready = quorvel::sys::wait_readable(connection->get(), 30s);
  if (!ready || !*ready) {
    std::printf("timeout\n");
    return 0;
  }
  std::byte answer[1];
  auto read = quorvel::sys::read_some(connection->get(), answer);
  std::printf(read && *read == 1 ? "answered\n" : "closed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (std::strcmp(argv[1], "knock") == 0) return knock(argv[2]);
  return 2;
}

// cat: sends standard input on one stream and prints what comes back.

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <optional>

#include "subcommands.hpp"

namespace quorvel::peer_tool {
namespace {

// Reading standard input can block for any time, so each read runs on the blocking pool and the
// coroutine only awaits it. False means that a write or the finish failed.
rt::Task<bool> send_input(rt::Runtime& runtime, peer::SendStream& send) {
  for (;;) {
    auto chunk = co_await rt::run_blocking(runtime.blocking_pool(), [] {
      std::string data(65536, '\0');
      ssize_t n = ::read(STDIN_FILENO, data.data(), data.size());
      // A read error (-1) and the end of input (0) both become an empty chunk, which ends the loop
      // and finishes the stream.
      data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return data;
    });
    if (chunk.empty()) break;
    if (!co_await send.write(std::string_view(chunk))) co_return false;
  }
  co_return send.finish().has_value();
}

// Returns nothing after a proper end of the stream, else the read error; output still in the stdio
// buffer is flushed here only in the first case.
rt::Task<std::optional<peer::EndpointError>> print_output(peer::RecvStream& recv) {
  std::array<std::byte, 65536> buffer;
  for (;;) {
    auto n = co_await recv.read(buffer);
    if (!n) co_return n.error();
    if (*n == 0) break;
    std::fwrite(buffer.data(), 1, *n, stdout);
  }
  std::fflush(stdout);
  co_return std::nullopt;
}

rt::Task<int> run(rt::Runtime& runtime, HostDialler dialler, peer::EndpointId host,
                  peer::SocketAddress address, std::string alpn, std::chrono::milliseconds limit) {
  auto connection = co_await dialler.connect(host, address, alpn, limit);
  if (!connection) co_return fail(connection.error().message);
  auto stream = co_await connection->open_bi();
  if (!stream) co_return fail(stream.error().message);
  using namespace asio::experimental::awaitable_operators;
  auto sending = send_input(runtime, stream->send);
  auto printing = print_output(stream->recv);
  // Both directions must run together: with a host that echoes, sending all input first could
  // stall once flow control fills up. Failures are returned as values, so one side failing does
  // not by itself cancel the other.
  auto [sent, received] = co_await (std::move(sending) && std::move(printing));
  connection->close(0, "done");
  // A receive error is reported ahead of a send failure, since it carries a message of its own.
  if (received) co_return fail(received->message);
  if (!sent) co_return fail("the stream was closed before all input was sent");
  co_return 0;
}

}  // namespace

int cat(Tool& tool) {
  peer::EndpointId host;
  peer::SocketAddress address;
  if (!tool.host(host, address)) return 2;
  return block_on(tool.runtime, run(tool.runtime, tool.dialler(), host, address, tool.options.alpn,
                                    tool.options.timeout));
}

}  // namespace quorvel::peer_tool

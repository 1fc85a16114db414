// quorvel-peer: the command-line peer of the encrypted endpoint.
//
//   quorvel-peer --key FILE id
//   quorvel-peer --key FILE [--bind IP:PORT] serve-echo
//   quorvel-peer --key FILE --host ENDPOINT_ID --addr IP:PORT cat
//
// Global options come before the subcommand; later subcommands take the same ones.

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "key_file.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/rt/runtime.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

constexpr const char* default_alpn = "agent-tessel/1";

const char* usage =
    "usage: quorvel-peer --key FILE [options] SUBCOMMAND\n"
    "\n"
    "subcommands:\n"
    "  id           print this peer's endpoint identifier\n"
    "  serve-echo   accept connections and send every stream back as it arrives\n"
    "  cat          send standard input on one stream and print what comes back\n"
    "\n"
    "options:\n"
    "  --key FILE          the 32-byte secret key (created with mode 0600 when absent)\n"
    "  --host ENDPOINT_ID  the peer to dial (64 lowercase hexadecimal digits)\n"
    "  --addr IP:PORT      the peer's UDP address\n"
    "  --bind IP:PORT      the local UDP address (repeat for each family)\n"
    "  --alpn PROTOCOL     the application protocol (default agent-tessel/1)\n"
    "  --timeout-ms N      the handshake time limit (default 10000)\n";

struct Options {
  std::string key_file;
  std::optional<std::string> host;
  std::optional<std::string> addr;
  std::vector<std::string> binds;
  std::string alpn = default_alpn;
  std::chrono::milliseconds timeout{10000};
  std::string subcommand;
  std::vector<std::string> arguments;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) break;
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (arg == "--key") options.key_file = value;
    else if (arg == "--host") options.host = value;
    else if (arg == "--addr") options.addr = value;
    else if (arg == "--bind") options.binds.push_back(value);
    else if (arg == "--alpn") options.alpn = value;
    else if (arg == "--timeout-ms") {
      try {
        options.timeout = std::chrono::milliseconds(std::stoul(value));
      } catch (...) {
        return std::nullopt;
      }
    } else return std::nullopt;
  }
  if (i >= argc || options.key_file.empty()) return std::nullopt;
  options.subcommand = argv[i++];
  for (; i < argc; ++i) options.arguments.emplace_back(argv[i]);
  return options;
}

int fail(const std::string& message) {
  std::cerr << "quorvel-peer: " << message << "\n";
  return 1;
}

template <class T>
T block_on(rt::Runtime& runtime, rt::Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), [&promise](std::exception_ptr error, T value) {
    if (error) {
      rt::LogEscapedException{"quorvel-peer"}(error);
      promise.set_value(T{});
    } else {
      promise.set_value(std::move(value));
    }
  });
  return future.get();
}

rt::Task<> echo_stream(peer::BiStream stream) {
  std::array<std::byte, 65536> buffer;
  for (;;) {
    auto n = co_await stream.recv.read(buffer);
    if (!n || *n == 0) break;
    if (!co_await stream.send.write(std::span(buffer.data(), *n))) co_return;
  }
  (void)stream.send.finish();
}

rt::Task<> serve_connection(peer::Incoming incoming, std::chrono::milliseconds limit) {
  auto connecting = incoming.accept();
  if (!connecting) co_return;
  auto connection = co_await connecting->handshake(limit);
  if (!connection) co_return;
  std::cerr << "connected " << connection->remote_key().to_text() << "\n";
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::ScopedTask> streams;
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) break;
    std::erase_if(streams, [](const rt::ScopedTask& t) { return t.finished(); });
    streams.emplace_back(executor, echo_stream(std::move(*stream)), "echo stream");
  }
  for (auto& task : streams) co_await task.join();
}

rt::Task<int> serve_echo(peer::Endpoint endpoint, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<rt::ScopedTask> connections;
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) break;
    std::erase_if(connections, [](const rt::ScopedTask& t) { return t.finished(); });
    connections.emplace_back(executor, serve_connection(std::move(*incoming), limit), "echo connection");
  }
  co_return 0;
}

rt::Task<int> cat(rt::Runtime& runtime, peer::Endpoint endpoint, peer::EndpointId host, peer::SocketAddress address,
                  std::string alpn, std::chrono::milliseconds limit) {
  auto connection = co_await endpoint.connect(host, address, alpn, limit);
  if (!connection) co_return fail(connection.error().message);
  auto stream = co_await connection->open_bi();
  if (!stream) co_return fail(stream.error().message);

  auto send_input = [](rt::Runtime& runtime, peer::SendStream& send) -> rt::Task<bool> {
    for (;;) {
      auto chunk = co_await rt::run_blocking(runtime.blocking_pool(), [] {
        std::string data(65536, '\0');
        ssize_t n = ::read(STDIN_FILENO, data.data(), data.size());
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return data;
      });
      if (chunk.empty()) break;
      if (!co_await send.write(std::string_view(chunk))) co_return false;
    }
    co_return send.finish().has_value();
  };
  auto print_output = [](peer::RecvStream& recv) -> rt::Task<std::optional<peer::EndpointError>> {
    std::array<std::byte, 65536> buffer;
    for (;;) {
      auto n = co_await recv.read(buffer);
      if (!n) co_return n.error();
      if (*n == 0) break;
      std::fwrite(buffer.data(), 1, *n, stdout);
    }
    std::fflush(stdout);
    co_return std::nullopt;
  };
  using namespace asio::experimental::awaitable_operators;
  auto [sent, received] = co_await (send_input(runtime, stream->send) && print_output(stream->recv));
  connection->close(0, "done");
  if (received) co_return fail(received->message);
  if (!sent) co_return fail("the stream was closed before all input was sent");
  co_return 0;
}

int run_subcommand(const Options& options) {
  auto key = quorvel::peer_tool::load_or_create_key(options.key_file);
  if (!key) return fail(key.error());
  if (options.subcommand == "id") {
    std::cout << key->public_key().to_text() << "\n";
    return 0;
  }
  if (options.subcommand != "serve-echo" && options.subcommand != "cat") {
    std::cerr << usage;
    return 2;
  }
  rt::Runtime runtime;
  auto builder = peer::Builder::empty().default_preset().secret_key(*key).alpns({options.alpn});
  for (const auto& text : options.binds) {
    auto address = peer::SocketAddress::parse(text);
    if (!address) return fail(address.error().message);
    if (auto accepted = builder.bind_address(*address); !accepted) return fail(accepted.error().message);
  }
  auto endpoint = builder.bind(runtime.executor());
  if (!endpoint) return fail(endpoint.error().message);

  int status = 0;
  if (options.subcommand == "serve-echo") {
    std::cout << "endpoint " << endpoint->id().to_text() << "\n";
    for (const auto& bound : endpoint->bound_sockets()) std::cout << "bound " << bound.to_string() << "\n";
    std::cout.flush();
    status = block_on(runtime, serve_echo(*endpoint, options.timeout));
  } else {
    if (!options.host || !options.addr) {
      std::cerr << usage;
      return 2;
    }
    auto host = peer::PublicKey::from_text(*options.host);
    if (!host) return fail(host.error().message);
    auto address = peer::SocketAddress::parse(*options.addr);
    if (!address) return fail(address.error().message);
    status = block_on(runtime, cat(runtime, *endpoint, *host, *address, options.alpn, options.timeout));
  }
  block_on(runtime, [](peer::Endpoint endpoint) -> rt::Task<int> {
    co_await endpoint.close();
    co_return 0;
  }(*endpoint));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << usage;
    return 2;
  }
  return run_subcommand(*options);
}

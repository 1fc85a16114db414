#pragma once
// A device dialled from the test's own process: its endpoint, one connection to the
// host and streams over it, each call run to its end from the test's thread.

#include <asio/strand.hpp>

#include <future>
#include <optional>
#include <string>

#include "quorvel/json/json.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/peer/key_file.hpp"
#include "quorvel/peer_client/host_stream.hpp"
#include "quorvel/rt/run_task.hpp"
#include "quorvel/rt/runtime.hpp"

namespace quorvel::peer_testing {

// Runs `task` on `strand` and waits for it; an escaped exception gives T{}.
template <class T>
T block_on(asio::strand<asio::any_io_executor>& strand, rt::Task<T> task) {
  return rt::block_on(strand, std::move(task), "test device");
}

// What a stream's opening or a request ended with: "ok BODY", or "CODE: MESSAGE".
using Outcome = std::string;

inline Outcome outcome_of(const peer_client::Failure& failure) {
  return failure.code + ": " + failure.message;
}

class DeviceClient {
 public:
  static constexpr std::chrono::milliseconds kStepLimit = peer_client::kStepLimit;

  DeviceClient(rt::Runtime& runtime, const std::string& key_file)
      : strand_(asio::make_strand(runtime.executor())) {
    auto key = peer::load_or_create_key_file(key_file);
    if (!key) return;
    auto builder =
        peer::Builder::empty().default_preset().secret_key(*key).alpns({"agent-tessel/1"});
    if (!builder.bind_address(peer::SocketAddress::unspecified(peer::AddressFamily::ipv4))) return;
    auto endpoint = builder.bind(strand_);
    if (endpoint) endpoint_ = *endpoint;
  }
  ~DeviceClient() {
    if (endpoint_) block_on(strand_, close_endpoint(endpoint_));
  }

  // Dials the host; the failure's text, or nothing once connected.
  std::optional<std::string> connect(const std::string& host_id, const std::string& address) {
    auto id = peer::PublicKey::from_text(host_id);
    auto socket = peer::SocketAddress::parse(address);
    if (!endpoint_ || !id || !socket) return "no endpoint";
    auto connected = block_on(strand_, dial(endpoint_, *id, *socket));
    if (!connected) return connected.error().message;
    connection_ = *connected;
    return std::nullopt;
  }

  peer::Connection& connection() { return connection_; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  // Opens a stream with `open`; for RPC and pairing streams the acknowledgement, for a
  // process I/O stream its first frame: "ok BODY" (BODY the RpcResponse body), or the failure.
  Outcome open(wyr_protocol::StreamOpen open) {
    stream_.reset();
    return block_on(strand_, open_stream(*this, std::move(open)));
  }

  // On a fresh RPC stream: the stream's failure, or the answer to one request.
  Outcome call(const std::string& method, const std::string& body) {
    wyr_protocol::StreamOpen rpc;
    rpc.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::Rpc);
    auto opened = open(std::move(rpc));
    if (opened != "ok null") return opened;
    wyr_protocol::RpcRequest request;
    request.rpc_id = "1";
    request.method = method;
    request.body_json = body;
    request.timeout_ms = 10'000;
    return exchange(std::move(request));
  }

  // Sends `frame` on the open stream and reads the next frame.
  Outcome exchange(wyr_protocol::Frame frame) {
    return block_on(strand_, send_and_receive(*this, std::move(frame)));
  }

  // The next frame on the open stream, as "ok BODY" for an RpcResponse, "io CHANNEL DATA"
  // for an IoFrame, or the failure.
  Outcome next() { return block_on(strand_, receive(*this)); }

 private:
  static rt::Task<int> close_endpoint(peer::Endpoint endpoint) {
    auto closing = endpoint.close();
    co_await std::move(closing);
    co_return 0;
  }
  static rt::Task<peer::Result<peer::Connection>> dial(peer::Endpoint endpoint, peer::EndpointId id,
                                                       peer::SocketAddress address) {
    auto connecting = endpoint.connect(id, address, "agent-tessel/1", kStepLimit);
    co_return co_await std::move(connecting);
  }
  static Outcome describe(const wyr_protocol::Frame& frame) {
    if (const auto* response = frame.get_if<wyr_protocol::RpcResponse>()) {
      if (!response->error_code.empty())
        return response->error_code + ": " + response->error_message;
      return "ok " + response->body_json;
    }
    if (const auto* io = frame.get_if<wyr_protocol::IoFrame>()) {
      return "io " + std::to_string(io->channel) + " " + io->data;
    }
    return "frame " + std::to_string(frame.type());
  }
  static rt::Task<Outcome> open_stream(DeviceClient& self, wyr_protocol::StreamOpen open) {
    const bool io = open.kind == static_cast<std::int32_t>(wyr_protocol::StreamKind::ProcessIo);
    auto opening = peer_client::HostStream::open(self.connection_, std::move(open),
                                                 peer_client::kLargestFrameLimit, kStepLimit);
    auto opened = co_await std::move(opening);
    if (!opened) co_return outcome_of(opened.error());
    self.stream_.emplace(std::move(*opened));
    if (!io) co_return "ok null";
    auto receiving = receive(self);
    co_return co_await std::move(receiving);
  }
  static rt::Task<Outcome> receive(DeviceClient& self) {
    if (!self.stream_) co_return "no stream";
    auto receiving = self.stream_->receive(kStepLimit);
    auto received = co_await std::move(receiving);
    if (!received) co_return outcome_of(received.error());
    co_return describe(*received);
  }
  static rt::Task<Outcome> send_and_receive(DeviceClient& self, wyr_protocol::Frame frame) {
    if (!self.stream_) co_return "no stream";
    auto sending = self.stream_->send(frame);
    auto sent = co_await std::move(sending);
    if (!sent) co_return outcome_of(sent.error());
    auto receiving = receive(self);
    co_return co_await std::move(receiving);
  }

  asio::strand<asio::any_io_executor> strand_;
  peer::Endpoint endpoint_;
  peer::Connection connection_;
  std::optional<peer_client::HostStream> stream_;
};

}  // namespace quorvel::peer_testing

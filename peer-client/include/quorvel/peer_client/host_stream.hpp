#pragma once
// The device's side of a host stream: the Hello exchange, the StreamOpen, the host's
// acknowledgement, then frames in both directions under the agreed limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "quorvel/peer/byte_stream.hpp"
#include "quorvel/peer/connection.hpp"
#include "quorvel/peer_client/failure.hpp"
#include "quorvel/rt/task.hpp"
#include "wyr_protocol/frame_io.hpp"

namespace quorvel::peer_client {

template <class T = void>
using Result = std::expected<T, Failure>;

inline constexpr std::uint32_t kLargestFrameLimit = wyr_protocol::kMaxFrameBytes;
// How long a device's tools wait for one step of an exchange (an opening, an answer)
// before they give up on the host.
inline constexpr std::chrono::milliseconds kStepLimit{10'000};

class HostStream {
 public:
  // Opens a stream on `connection` and runs its opening with `open`, offering
  // `frame_limit`. RPC and pairing streams also wait for the acknowledgement. Every
  // step is bounded by `step_limit`.
  static rt::Task<Result<HostStream>> open(peer::Connection& connection,
                                           wyr_protocol::StreamOpen open, std::uint32_t frame_limit,
                                           std::chrono::milliseconds step_limit);

  // The next frame from the host, within `limit`. A ProtocolError frame is returned
  // as the failure it carries.
  rt::Task<Result<wyr_protocol::Frame>> receive(std::chrono::milliseconds limit);
  // The next frame, however long the host stays silent: only the stream's or the
  // connection's end ends the wait.
  rt::Task<Result<wyr_protocol::Frame>> receive();
  rt::Task<Result<>> send(const wyr_protocol::Frame& frame);
  // Ends the device's sending half.
  void finish();

  const wyr_protocol::Hello& host_hello() const { return state_->host_hello; }
  std::uint32_t frame_limit() const { return state_->host_hello.max_frame_bytes; }

 private:
  // Kept in one place in memory: the reader and adapters refer to the stream.
  struct State {
    explicit State(peer::BiStream bi)
        : stream(std::move(bi)), send_bytes(stream.send), recv_bytes(stream.recv) {}
    peer::BiStream stream;
    peer::SendBytes send_bytes;
    peer::RecvBytes recv_bytes;
    wyr_protocol::FrameReader<peer::RecvBytes> reader{recv_bytes};
    wyr_protocol::Hello host_hello;
  };
  explicit HostStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::peer_client

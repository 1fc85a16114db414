#pragma once
// A QUIC connection to a peer identified by its Ed25519 key, and its streams.
//
// Handles are cheap to copy and may be used from any thread; every operation takes the
// endpoint's lock only for its own bookkeeping, never across a wait. When the last handle
// of a connection (its streams included) goes away, the connection is closed with
// application code 0 and an empty reason. Waits complete on the caller's executor; a
// caller that races them with awaitable operators must run on a serial executor (a strand),
// as Asio's parallel groups require.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/peer/error.hpp"
#include "quorvel/peer/keys.hpp"
#include "quorvel/peer/socket_address.hpp"
#include "quorvel/rt/task.hpp"

namespace quorvel::peer {

namespace detail {
struct ConnectionState;
struct ConnectionLease;
struct StreamState;
struct IncomingState;
}  // namespace detail

// How a connection ended. The first close wins: later closes, from either side, do not
// replace it.
struct ConnectionClose {
  enum class Origin { local, peer };
  enum class Kind {
    application,      // code and reason from the application that closed it
    transport,        // a QUIC or TLS error; code is the QUIC transport error code
    idle_timeout,     // nothing heard from the peer for the idle timeout
    endpoint_closed,  // the local endpoint was closed
    stateless_reset   // the peer no longer knows the connection (it restarted, say)
  };
  Origin origin;
  Kind kind;
  std::uint64_t code = 0;
  std::string reason;

  bool operator==(const ConnectionClose&) const = default;
};

// A transport address a path runs over: an IP socket address, or a relay's URL.
struct RelayAddress {
  std::string url;
  auto operator<=>(const RelayAddress&) const = default;
};
using TransportAddress = std::variant<SocketAddress, RelayAddress>;

struct PathInfo {
  std::uint64_t id;
  TransportAddress remote;
};

class SendStream {
 public:
  SendStream() = default;
  // Queues all of `data`, waiting while the stream's send buffer is full (the peer's flow
  // control holds it back). Cancellable: on cancellation, what was queued before stays
  // queued and the rest was not taken.
  rt::Task<Result<>> write(std::span<const std::byte> data);
  rt::Task<Result<>> write(std::string_view text) {
    return write(std::as_bytes(std::span(text.data(), text.size())));
  }
  // Queues what of `data` fits in the stream's send buffer now, without waiting: the count
  // taken, 0 when the buffer is full.
  Result<std::size_t> try_write(std::span<const std::byte> data);
  // Ends the stream after everything written; the peer reads the end after the data.
  Result<> finish();
  // Abandons unsent data and tells the peer with `code`.
  void reset(std::uint64_t code);
  std::int64_t id() const;
  explicit operator bool() const { return state_ != nullptr; }

  // Dropping an unfinished stream resets it with code 0.
  ~SendStream();
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnectionLease> lease,
             std::shared_ptr<detail::StreamState> state)
      : lease_(std::move(lease)), state_(std::move(state)) {}
  std::shared_ptr<detail::ConnectionLease> lease_;
  std::shared_ptr<detail::StreamState> state_;
};

class RecvStream {
 public:
  RecvStream() = default;
  // Reads what has arrived, waiting until something has. 0 at the end of the stream
  // (`buffer` must not be empty). Cancel-safe: bytes are taken from the stream only when
  // the read completes, so an abandoned read loses nothing.
  rt::Task<Result<std::size_t>> read(std::span<std::byte> buffer);
  // Reads until the end of the stream; stream_reset when the peer reset it, and stops
  // reading (stream_stopped) beyond `limit` bytes.
  rt::Task<Result<std::string>> read_to_end(std::size_t limit);
  // Tells the peer to stop sending, with `code`.
  void stop(std::uint64_t code);
  std::int64_t id() const;
  explicit operator bool() const { return state_ != nullptr; }

  // Dropping a stream that was not read to its end stops it with code 0.
  ~RecvStream();
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnectionLease> lease,
             std::shared_ptr<detail::StreamState> state)
      : lease_(std::move(lease)), state_(std::move(state)) {}
  std::shared_ptr<detail::ConnectionLease> lease_;
  std::shared_ptr<detail::StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return lease_ != nullptr; }

  // The peer's public key, proved by the handshake.
  PublicKey remote_key() const;
  // The application protocol both sides agreed on.
  std::string alpn() const;

  // Waits for the peer's next bidirectional stream; connection_closed once the
  // connection has closed.
  rt::Task<Result<BiStream>> accept_bi();
  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  rt::Task<Result<BiStream>> open_bi();

  // Runs the connection's own timer (its time-outs, acknowledgements and probes) on
  // `executor` from now on, instead of the endpoint's: an application that serves the
  // connection from one thread keeps the timer's wake-ups there too.
  void run_on(asio::any_io_executor executor);

  // Closes with an application code and reason. Only the first close of a connection
  // counts; later ones (and closes after the peer's) change nothing.
  void close(std::uint64_t code, std::string_view reason);
  // Completes once the connection has closed, for whatever reason, and tells how.
  rt::Task<ConnectionClose> closed();
  // How the connection ended; nothing while it is open.
  std::optional<ConnectionClose> close_reason() const;

  // The network paths of the connection and the identifier of the one in use (nothing
  // while no path is selected).
  std::vector<PathInfo> paths() const;
  std::optional<std::uint64_t> selected_path() const;
  // The current round-trip estimate.
  std::chrono::nanoseconds rtt() const;
  // Bytes sent and not yet acknowledged nor declared lost: 0 once the peer has
  // acknowledged everything (the peer then owes no acknowledgement either, when this is 0
  // on its side too).
  std::uint64_t bytes_in_flight_ForTest() const;

 private:
  friend class Connecting;
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnectionLease> lease) : lease_(std::move(lease)) {}
  detail::ConnectionState& state() const;
  std::shared_ptr<detail::ConnectionLease> lease_;
};

// A connection whose handshake is under way.
class Connecting {
 public:
  Connecting() = default;
  // Completes the handshake within `limit`. The result is there only once the handshake
  // is confirmed, which on the accepting side means the peer's key has been checked too.
  // Dropping a Connecting (or giving up on its handshake) closes the connection.
  rt::Task<Result<Connection>> handshake(std::chrono::milliseconds limit);
  // Details of a failed handshake (the TLS alert as a transport code, for instance).
  std::optional<ConnectionClose> close_reason() const;

 private:
  friend class Incoming;
  friend class Endpoint;
  explicit Connecting(std::shared_ptr<detail::ConnectionLease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<detail::ConnectionLease> lease_;
};

// A peer's first packet, before any handshake: accept it or refuse it.
class Incoming {
 public:
  Incoming() = default;
  ~Incoming();  // an incoming connection neither accepted nor refused is refused
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept;

  // Where the first packet came from; through a relay, a stand-in address from 100::/64
  // (the discard-only prefix) that names the relay and the peer's key inside the endpoint.
  SocketAddress remote_address() const;
  // Starts the handshake.
  Result<Connecting> accept();
  // Tells the peer the connection is refused; no handshake takes place.
  void refuse();

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::IncomingState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::IncomingState> state_;
};

}  // namespace quorvel::peer

#pragma once
// A UDP socket that outlives the system socket under it: when the kernel destroys the
// socket (a not-connected or aborted receive, a broken-pipe write readiness) the next
// operation binds a fresh one to the same address and port, and the owner may force the
// same rebind (after a major network change). Datagrams pass to and from the batched
// UDP layer unchanged.
//
// Locking: the state sits behind a read-write lock. Receives, sends and writability
// waits take read holds without waiting for them, and never across a suspension;
// rebinding and destruction take the write lock, only for the rebind itself. A task
// that found the lock taken by a rebind waits for the end of that attempt, successful
// or not: every waiter is woken after every attempt. Whether a broken socket still
// needs its rebind is decided under a lock of its own (taken before the write lock), so
// a task that finds the work already done never holds the write lock unannounced.

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/task.hpp"
#include "quorvel/rt/wait_list.hpp"
#include "quorvel/udp_io/udp_state.hpp"
#include "veyra/udp/io_error.hpp"
#include "veyra/udp/socket_state.hpp"

namespace veyra::udp {

using quorvel::udp_io::RecvMeta;
using quorvel::udp_io::Transmit;

// How the socket's operations answer a failure, by where it happened and its kind.
enum class ErrorPath { read_readiness, receive, write_readiness, send };
enum class ErrorResponse {
  rebind,         // mark the socket broken and go round again: the next pass rebinds
  absorb,         // drop the error and go round again
  wait_writable,  // drop the error and wait for writability before trying again
  fail,           // return the error to the caller
};
ErrorResponse error_policy(ErrorPath path, ErrorKind kind);

// After an on-demand rebind failed, the next one waits this long: an address that stays
// gone (Wi-Fi off) or a port another program holds would otherwise be asked for again by
// every receive and send, thousands of times a second.
inline constexpr std::chrono::seconds rebind_retry_interval{1};

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  struct Options {
    System* system = &System::real();
    // Where a dropped socket's descriptor is closed; on the spot when null.
    asio::thread_pool* blocking_pool = nullptr;
    // Paces the rebinds after a failure; outlives the socket.
    quorvel::rt::Clock* clock = &quorvel::rt::steady_clock();
  };

  // Binds (SocketState::bind) and wraps the state.
  static Result<std::shared_ptr<UdpSocket>> bind(asio::any_io_executor executor,
                                                 const Endpoint& address, Options options);
  static Result<std::shared_ptr<UdpSocket>> bind(asio::any_io_executor executor,
                                                 const Endpoint& address) {
    return bind(std::move(executor), address, Options{});
  }
  UdpSocket(SocketState state, asio::any_io_executor executor, Options options);
  // Closes the socket, on the blocking pool when there is one.
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The address the system reports for the bound socket, or the closed error.
  Result<Endpoint> local_addr();

  // Closes the socket and binds a new one to the same address and port, whatever state
  // it is in and however recent the last failure. On failure the socket stays closed and
  // marked broken, so that a later operation tries again.
  Result<> rebind();

  // Receives into the first entries of `buffers` and `meta` (equally long), waiting
  // until something arrives; the count of filled entries. A cancelled caller gets the
  // cancelled error, whichever wait or wake-up of this call the cancellation met.
  quorvel::rt::Task<Result<std::size_t>> recv_quic(std::span<const std::span<std::uint8_t>> buffers,
                                                   std::span<RecvMeta> meta);

  // Completes when a send may succeed; the cancelled error as for recv_quic.
  quorvel::rt::Task<Result<>> writable();

  // One send attempt that never waits: false when the socket is not writable now or a
  // rebind is under way (wait with writable(), then try again).
  Result<bool> try_send(const Transmit& transmit);

  std::size_t max_gso_segments();
  std::size_t gro_segments();
  bool may_fragment();

  // Closes the socket for good: every later operation fails with the closed error and
  // nothing rebinds it. Wakes every waiter.
  void shut_down();

  // Counts finished rebind attempts (on demand or forced, successful or not), for a
  // caller that wants to wait for the next one.
  std::uint64_t rebind_attempts() const { return attempts_.generation(); }
  quorvel::rt::Task<std::error_code> next_rebind_attempt(std::uint64_t seen) {
    return attempts_.wait_changed(seen);
  }

  // Completes when a broken socket's next on-demand rebind is due: rebind_retry_interval
  // after its last failed one, or as soon as another attempt ended (a forced rebind) or
  // nothing needs rebinding; operation_aborted when the caller was cancelled. Until then
  // every operation fails at once with the last failure's error, without a system call.
  quorvel::rt::Task<std::error_code> retry_due();

  bool is_broken() const { return is_broken_.load(std::memory_order_acquire); }
  // Tasks waiting for a rebind attempt to end.
  std::size_t parked_ForTest() const { return parked_.load(); }
  std::string debug_string();

 private:
  friend class UdpSender;
  enum class Hold { taken, retry, cancelled };
  enum class Readiness { ready, replaced, cancelled, failed };

  Result<> maybe_rebind();
  Result<> rebind_locked();
  void wake_all();
  quorvel::rt::Task<Hold> poll_read_socket(std::shared_lock<std::shared_mutex>& hold,
                                           quorvel::rt::Notify& wakers);
  // A read hold on the connected socket, for one pass of an operation.
  struct Acquired {
    std::shared_lock<std::shared_mutex> hold;
    SocketState::Connected* connected = nullptr;
  };
  // The first step of every pass of a receive, a writability wait or a send: the caller's
  // cancellation, the rebind a broken socket needs, then the read hold (parking on
  // `wakers` while a rebind holds the lock) and the connected socket under it. Empty when
  // a rebind ended meanwhile and the pass starts again; the error to return otherwise.
  quorvel::rt::Task<std::optional<Result<Acquired>>> acquire(quorvel::rt::Notify& wakers);
  quorvel::rt::Task<std::pair<Readiness, std::error_code>> wait_ready(
      asio::socket_base::wait_type type, std::uint64_t generation);
  // Applies the policy of `path` to `error`; true when the caller should go round again.
  bool handle_read_error(ErrorPath path, const IoError& error);
  bool handle_write_error(const IoError& error);
  // One send under a hold: nullopt to go round again.
  std::optional<Result<bool>> send_locked(SocketState::Connected& connected,
                                          const Transmit& transmit);

  // Serialises rebind decisions; taken before socket_mutex_, never while holding it.
  std::mutex rebind_mutex_;
  // Under rebind_mutex_: when the last on-demand attempt failed, when the next may be made
  // and the error operations get until then.
  std::optional<quorvel::rt::Clock::time_point> retry_at_;
  IoError last_failure_;
  std::shared_mutex socket_mutex_;
  SocketState socket_;  // under socket_mutex_
  quorvel::rt::Notify recv_waker_;
  quorvel::rt::Notify send_waker_;
  std::atomic<bool> is_broken_{false};

  quorvel::rt::Notify attempts_;
  asio::any_io_executor executor_;
  Options options_;
  std::uint64_t generation_ = 0;  // under socket_mutex_: bumped whenever the socket is replaced
  bool shut_down_ = false;        // under socket_mutex_
  std::atomic<std::size_t> parked_{0};
};

// Sends on a shared socket. One sender per sending task.
class UdpSender {
 public:
  explicit UdpSender(std::shared_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}

  // Sends one transmit, waiting for writability (and for a rebind under way) as needed.
  // A send error other than would-block is returned and leaves the socket as it is; the
  // cancelled error as for recv_quic.
  quorvel::rt::Task<Result<>> send(const Transmit& transmit);

  std::string debug_string() const { return "UdpSender"; }

 private:
  std::shared_ptr<UdpSocket> socket_;
  // A would-block send left the socket not writable: wait before the next attempt.
  bool wait_writable_ = false;
};

}  // namespace veyra::udp

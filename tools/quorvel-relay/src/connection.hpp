#pragma once
// One client of the relay: the TLS handshake, the upgrade, the challenge, then its frames.
// Its three tasks (reader, writer, watchdog) run on one strand and keep the connection
// alive; other clients reach it only as a Participant (deliver() and close()).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

#include "bounds.hpp"
#include "participant.hpp"
#include "pending.hpp"
#include "quorvel/relay/frame.hpp"
#include "quorvel/relay/frame_decoder.hpp"
#include "quorvel/relay/upgrade.hpp"
#include "quorvel/rt/clock.hpp"
#include "routing.hpp"
#include "tls.hpp"

namespace quorvel::relay_server {

class Server;

class Connection final : public Participant, public std::enable_shared_from_this<Connection> {
 public:
  // `socket` runs on a strand of its own; `server` outlives the connection. `pending` is
  // held until the upgrade admits the client, or until the connection is gone.
  Connection(Server& server, asio::ip::tcp::socket socket, PendingConnections::Slot pending);

  void start();
  bool deliver(relay::Bytes frame) override;
  // Ends the connection at once.
  void close(std::string reason) override;

 private:
  enum class Phase { handshake, upgrade, client_auth, registered };

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watch_loop();
  void handle_plaintext(std::vector<std::uint8_t>& plaintext);
  void handle_upgrade(std::string_view bytes);
  void handle_frame(const relay::Frame& frame);
  void handle_client_auth(const relay::Frame& frame);
  void handle_send_datagram(const relay::Frame& frame);
  // Sends plaintext on the TLS session now (before anything queued).
  void send_now(std::string_view plaintext);
  // Unregisters, counts and logs the end once; no frame is queued after it.
  void end_session(std::string_view reason);
  // Ends the connection once what is already written has gone out (an answer, Refused).
  void finish(std::string_view reason);
  void close_on_strand(std::string_view reason);
  void shut_socket();
  void wake_writer();
  // Writes what is queued now, from the strand, when the writer is parked: without it a
  // relayed datagram waits for the writer's wake-up, another turn of the thread pool.
  void write_now();
  // Fills out_, when empty, with what TLS has to send, else the queued frames (or a due
  // keep-alive) encrypted.
  void take_output();
  // Makes the watchdog look again now (a phase changed, the connection is closing).
  void wake_watchdog();
  void task_ended();
  std::string describe() const;

  Server& server_;
  rt::Clock& clock_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::socket socket_;
  std::string peer_address_;
  asio::ip::address peer_ip_;
  PendingConnections::Slot pending_;
  // Made when the first bytes arrive, so a silent connection costs no TLS session.
  std::unique_ptr<TlsSession> tls_;

  // Strand only.
  Phase phase_ = Phase::handshake;
  TimePoint accepted_at_;
  TimePoint auth_deadline_{};
  TimePoint last_heard_;
  TimePoint last_sent_;
  std::optional<TimePoint> closing_since_;
  bool socket_shut_ = false;
  bool session_ended_ = false;
  bool admitted_ = false;
  int tasks_running_ = 0;
  std::string upgrade_bytes_;
  relay::FrameDecoder decoder_;
  relay::Challenge challenge_{};
  std::optional<relay::PublicKey> key_;
  Router router_;
  // Neither expires by itself: wake_ is cancelled to wake the writer, watch_ set in the
  // past to wake the watchdog, whose time runs on the clock.
  asio::steady_timer wake_;
  asio::steady_timer watch_;
  // Ciphertext not yet written, and the writer waiting for a wake-up.
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> plaintext_;
  bool writer_parked_ = false;
  std::uint64_t dropped_over_rate_ = 0;

  // Any thread.
  std::mutex queue_mutex_;
  SendQueue queue_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> wake_posted_{false};
};

}  // namespace quorvel::relay_server

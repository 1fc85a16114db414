#pragma once
// One c-ares channel driven by the runtime: its sockets wait as Asio descriptors and its
// retransmissions on a timer, all on one strand, so no runtime thread ever blocks in it.

#include <ares.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "handoff.hpp"

namespace tessel_network::dns {

// What c-ares made of one query: its status and, when it has one, the answer's bytes.
struct RawAnswer {
  int status = ARES_SUCCESS;
  std::vector<unsigned char> message;
};

using PendingQuery = Handoff<RawAnswer>;

class AresChannel {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  struct Settings {
    std::string resolv_conf;
    // Each server's first wait for an answer; c-ares doubles it on every round.
    std::chrono::milliseconds attempt_timeout;
    int attempts;
  };

  // Reads the name servers of `settings.resolv_conf` now; the c-ares status on failure.
  // Only its owner holds a strong handle (handlers hold weak ones and lock them only
  // around their own c-ares calls), so the last handle never goes inside a c-ares call
  // and may go on any thread; queries still in flight then end with ARES_EDESTRUCTION.
  // Like every Asio object, it must go before the execution context of its strand.
  static std::expected<std::shared_ptr<AresChannel>, int> open(
      const asio::any_io_executor& executor, const Settings& settings);

  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;
  ~AresChannel();

  // Where every call below runs.
  const Strand& strand() const { return strand_; }

  // Sends one question of class IN; `pending` gets the answer, whatever happens to the
  // query. Call on the strand only.
  void query(const std::string& name, int type, std::shared_ptr<PendingQuery> pending);

 private:
  struct Watch;

  explicit AresChannel(Strand strand) : strand_(std::move(strand)), timer_(strand_) {}

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable);
  static void on_answer(void* arg, int status, int timeouts, unsigned char* message, int length);
  void socket_state(ares_socket_t fd, bool readable, bool writable);
  void arm(const std::shared_ptr<Watch>& watch);
  void process(ares_socket_t read_fd, ares_socket_t write_fd);
  void schedule_timeout();

  Strand strand_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  asio::steady_timer timer_;
  // Handlers hold this, never a strong handle: only the owners keep the channel.
  std::weak_ptr<AresChannel> self_;
};

}  // namespace tessel_network::dns

#pragma once
// One relay's connection: TLS over TCP to the relay URL, the upgrade, the challenge signed
// with the endpoint's key, then datagrams to and from peer keys. It connects at once and
// keeps connecting, with a growing pause between attempts, after every failure or loss
// (the relay restarted, say), registering again each time.
//
// Thread-safe. Runs on the executor it is given, never blocking a thread of it; nothing
// of it holds a lock across a wait. Destroying it closes the relay connection at once; its
// task ends soon after on the executor, whose context must outlive it (see join()).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>

#include "quorvel/peer/error.hpp"
#include "quorvel/peer/keys.hpp"
#include "quorvel/peer/relay.hpp"
#include "quorvel/peer/resolver.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/random.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace quorvel::peer::detail {

// Whether the next attempt may fare better than the last, or met a definite answer (the
// relay is full, nothing listens at its address) that a dial need not wait out.
enum class FailureKind { may_pass, definite };

struct RelayStatus {
  bool registered = false;
  // How often the client registered since it started.
  std::uint64_t registrations = 0;
  // What ended the last attempt; nothing before the first failure.
  std::optional<EndpointError> last_error;
  // The last failure's cause in a few words for people ("the relay is full"); empty where
  // the error says it all.
  std::string last_cause;
  FailureKind last_kind = FailureKind::may_pass;
  // stop() was called (the relay was removed or replaced, or the endpoint closed): the
  // client never registers again.
  bool stopped = false;

  // The last attempt ended in a refusal that another attempt would only repeat, and the
  // client is not registered: a dial waiting for the registration gives up at once.
  bool refused() const;
  // A refusal, or another definite answer to the last attempt: the client is not
  // registered, and a dial waiting for the registration gives up at once.
  bool answered_no() const;
};

// Failures another attempt at the same relay with the same entry would meet again: the
// relay refused the access key, its certificate is not trusted, the entry cannot be used.
// A relay that is full, unreachable or lost the connection may serve the next attempt.
bool is_refusal(ErrorCode code);

// The pauses between attempts: the first, doubled after each failure up to the last, each
// with up to a quarter more at random so that the clients of a restarted relay spread out.
struct RelayBackoff {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds last{8000};
};

class RelayClient {
 public:
  // Datagrams from the relay, called on the client's strand without any lock of its own.
  using DatagramSink =
      std::function<void(const PublicKey& from, std::span<const std::uint8_t> bytes)>;

  struct Settings {
    RelayConfig config;
    SecretKey key;
    std::shared_ptr<Resolver> resolver;
    rt::Clock& clock;
    rt::RandomSource& random;
    DatagramSink on_datagram;
    // Keys the relay said it does not know (a datagram to them went nowhere), with the
    // registration that heard it (status().registrations), called as on_datagram is.
    std::function<void(const PublicKey& key, std::uint64_t registration)> on_peer_gone = nullptr;
    RelayBackoff backoff = {};
  };

  RelayClient(asio::any_io_executor executor, Settings settings);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  const RelayConfig& config() const;
  // Closes the relay connection at once and tries no more.
  void stop();
  // Gives up the relay connection, or the pause before the next attempt, and connects
  // afresh at once: the network under the client changed, and a connection on the old one
  // may be dead without a word (only 45 s of silence would tell). Failures after it pause
  // as after any failure, from the first pause.
  void reconnect();
  // Completes once the client's task has ended (after stop(), soon). The task uses the
  // executor, the clock and the resolver until then.
  rt::Task<> join();
  bool finished() const;
  // Queues a datagram (1 to 65,504 bytes) for `to`. False when it was dropped: the client
  // is not registered, or a megabyte is already waiting to be written.
  bool send(const PublicKey& to, std::span<const std::uint8_t> datagram);
  RelayStatus status() const;
  // Notified on every change of status.
  const std::shared_ptr<rt::Notify>& changed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  rt::ScopedTask task_;
};

// Waits until `client` is registered (or, with `registered` false, until it is not);
// false when `limit` passed first, or at once when the client is stopped before it
// registered.
rt::Task<bool> wait_registered(const RelayClient& client, rt::Clock& clock,
                               std::chrono::milliseconds limit,
                               RelayLink link = RelayLink::connected);
// Waits until `client` is registered, as wait_registered does, but gives up as soon as the
// client met a definite answer (status().answered_no()) too.
rt::Task<bool> wait_registered_unless_refused(const RelayClient& client, rt::Clock& clock,
                                              std::chrono::milliseconds limit);

}  // namespace quorvel::peer::detail

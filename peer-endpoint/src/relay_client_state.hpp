#pragma once
// What a relay client and its current connection share: the settings, the status and the
// frames waiting to be written.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/relay/frame.hpp"
#include "relay_causes.hpp"
#include "relay_client.hpp"
#include "relay_url.hpp"

namespace quorvel::peer::detail {

// An attempt's end, with what the logs should say beside the error.
struct Failure {
  EndpointError error;
  std::string detail;
  // For people, where the error alone says too little (see RelayStatus::last_cause).
  std::string cause = {};
  FailureKind kind = FailureKind::may_pass;
};

struct RelayClient::State {
  State(asio::any_io_executor io, Settings s)
      : executor(std::move(io)),
        settings(std::move(s)),
        target(parse_relay_url(settings.config.url)) {}

  asio::any_io_executor executor;
  Settings settings;
  std::optional<RelayTarget> target;

  mutable std::mutex mutex;
  RelayStatus status;
  // Frames for the writer, bounded by relay::kMaxQueueBytes.
  std::vector<std::uint8_t> outgoing;
  bool wake_pending = false;
  rt::Notify wake;
  // Raised by reconnect(): the attempt or pause under way ends and a new attempt begins.
  rt::Notify renewed;
  std::shared_ptr<rt::Notify> changed = std::make_shared<rt::Notify>();

  void queue_keep_alive() {
    {
      std::lock_guard lock(mutex);
      relay::append_frame(outgoing, relay::FrameType::keep_alive, {});
      wake_pending = true;
    }
    wake.notify_all();
  }

  RelayStatus status_now() const {
    std::lock_guard lock(mutex);
    return status;
  }

  void set_registered(bool registered, std::optional<Failure> failure) {
    {
      std::lock_guard lock(mutex);
      // A stopped client's task may still finish a registration before it hears of the stop.
      if (registered && status.stopped) return;
      status.registered = registered;
      if (registered) ++status.registrations;
      if (failure) {
        status.last_error = failure->error;
        status.last_cause = failure->cause;
        status.last_kind = failure->kind;
      }
      if (!registered) outgoing.clear();
    }
    changed->notify_all();
  }
};

}  // namespace quorvel::peer::detail

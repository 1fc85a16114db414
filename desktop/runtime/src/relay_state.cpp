/*
 * Works out how the private relay stands and keeps the page informed while it is in use. The
 * stored settings are judged first, then compared with what the running endpoint was given, and
 * only when both agree is the endpoint itself asked about its link. A background task repeats that
 * last question every second, reading the shared network slot under its lock and speaking up only
 * when the answer differs from the previous look.
 */
#include "agent_tessel_desktop_lib/runtime/relay_state.hpp"

#include <cctype>

#include "agent_tessel_desktop_lib/runtime/app_state.hpp"
#include "agent_tessel_desktop_lib/runtime/log.hpp"

namespace agent_tessel_desktop_lib::runtime {
namespace {

using namespace std::chrono_literals;

// How often the relay link is looked at while a private relay is in use.
constexpr auto kLinkCheckInterval = 1s;

// The endpoint's sentence as a cause: "Could not reach the relay." reads "could not reach
// the relay".
std::string cause_of(const quorvel::peer::EndpointError& error) {
  std::string text =
      error.message.empty() ? std::string(quorvel::peer::code_name(error.code)) : error.message;
  if (!text.empty() && text.back() == '.') text.pop_back();
  // A capital is lowered only before a character that is not one, so "TLS failed." becomes "TLS
  // failed" and keeps its acronym. The size check guards text[1].
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// The access key counts too: a new key for the same URL reads as "configured" until the endpoint
// is started with it.
bool same_relay(const tessel_network::PeerNetwork& a, const tessel_network::PeerNetwork& b) {
  return a.relay_url == b.relay_url && a.relay_access_key == b.relay_access_key;
}

}  // namespace

quorvel::json::Json RelayState::to_json() const {
  quorvel::json::Json value = quorvel::json::Json::object();
  value["state"] = state;
  value["reason"] = quorvel::json::or_null(reason);
  value["keyring_item"] = quorvel::json::or_null(keyring_item);
  return value;
}

RelayState relay_link(const quorvel::peer::Endpoint& endpoint,
                      const tessel_network::PeerNetwork& in_use) {
  for (const auto& relay : endpoint.relay_states()) {
    if (relay.url != in_use.relay_url) continue;
    // A live connection wins over an error left from an earlier attempt.
    if (relay.connected) return {"registered", std::nullopt, std::nullopt};
    if (relay.last_error) {
      auto cause = relay.last_cause.empty() ? cause_of(*relay.last_error) : relay.last_cause;
      return {"failed", std::move(cause), std::nullopt};
    }
    return {"connecting", std::nullopt, std::nullopt};
  }
  // Not in the endpoint's map (yet): nothing has been tried.
  return {"connecting", std::nullopt, std::nullopt};
}

RelayState relay_state(const network_settings::UsableNetwork& stored,
                       const network_settings::SettingsItem& item,
                       const std::optional<tessel_network::PeerNetwork>& in_use,
                       const quorvel::peer::Endpoint* endpoint) {
  // The checks run from the store towards the endpoint and the first that applies wins, so an
  // invalid record is reported even if it is not enabled.
  if (stored.invalid) {
    return {"invalid", stored.invalid,
            std::string(item.service) + " / " + std::string(item.account)};
  }
  if (!stored.record.enabled) return {"default", std::nullopt, std::nullopt};
  auto wanted = stored.record.network();
  if (!wanted || !endpoint || !in_use || !same_relay(*wanted, *in_use)) {
    return {"configured", std::nullopt, std::nullopt};
  }
  return relay_link(*endpoint, *in_use);
}

namespace {

// Holds the state weakly because the state owns this task; a lasting shared_ptr would keep both
// alive.
quorvel::rt::Task<> watch_link(std::weak_ptr<AppState> weak, std::uint64_t generation) {
  co_await asio::this_coro::throw_if_cancelled(false);
  quorvel::rt::Clock* clock = nullptr;
  {
    auto state = weak.lock();
    if (!state) co_return;
    clock = state->services().clock;  // outlives the state and its tasks
  }
  std::optional<RelayState> last;
  bool first = true;
  for (;;) {
    auto state = weak.lock();
    if (!state) co_return;
    std::optional<RelayState> now;
    std::string url;
    {
      auto slot = co_await state->network.lock.lock();
      // A newer watch has raised the generation, so an older one ends here at its next look
      // instead of reporting twice.
      if (!slot || !state->network.value || state->relay_watch_generation != generation ||
          !state->relay_in_use || !state->relay_in_use->relay_url) {
        co_return;
      }
      now = relay_link(state->network.value->endpoint, *state->relay_in_use);
      url = *state->relay_in_use->relay_url;
    }
    if (now != last) {
      // The comparison is with the previous look only: "failed" twice with one reason logs once,
      // but "failed", "connecting", "failed" logs twice, since "connecting" carries no reason.
      if (now && now->state == "failed" && (!last || last->reason != now->reason)) {
        log().warn("The private relay {} could not be reached: {}", url, *now->reason);
      } else if (now && now->state == "registered") {
        log().info("Registered at the private relay {}", url);
      }
      // The first look only sets the baseline: whoever started the look has told the page.
      if (!first) (void)state->emit("tessel-changed", nullptr);
      last = now;
    }
    first = false;
    state.reset();  // the wait holds nothing of the state
    auto pause = clock->sleep_for(kLinkCheckInterval);
    co_await std::move(pause);
    // Throwing on cancellation was turned off at the top, so the loop has to ask for itself or it
    // would go on.
    if (co_await quorvel::rt::cancelled()) co_return;
  }
}

}  // namespace

void watch_relay_link(AppState& state) {
  // Raised under the network lock that the caller holds and the watch takes for each look; if the
  // counter goes from 1 to 2, watch 1 stops and watch 2 carries on.
  const std::uint64_t generation = ++state.relay_watch_generation;
  state.own_task(watch_link(state.weak_from_this(), generation), "relay link watch");
}

}  // namespace agent_tessel_desktop_lib::runtime

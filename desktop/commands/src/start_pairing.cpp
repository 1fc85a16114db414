// The pairing invitation: a new window from the daemon, the HTTP listener's URLs and the
// network hints of the running endpoint, written as compact JSON with sorted keys.

#include <nlohmann/json.hpp>

#include "agent_tessel_desktop_lib/commands/commands.hpp"
#include "agent_tessel_desktop_lib/commands/errors.hpp"
#include "agent_tessel_desktop_lib/runtime/errors.hpp"
#include "agentd/pair_http/open.hpp"
#include "agentd/types/words.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

// nlohmann::json keeps object members in a std::map: ascending byte order of the keys,
// nested objects included, as the invitation's readers expect.
using SortedJson = nlohmann::json;

std::optional<SortedJson> parse_invitation(const std::string& text) {
  auto parsed = SortedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Compact, with characters outside ASCII written as they are.
std::string write_invitation(const SortedJson& invitation) {
  return invitation.dump(-1, ' ', false, SortedJson::error_handler_t::strict);
}

// Fills the hints from the running endpoint: its first relay when none is configured, and
// its first eight IP socket addresses.
void add_endpoint_hints(const quorvel::peer::Endpoint& endpoint,
                        tessel_network::PeerNetwork& network) {
  if (!network.relay_url) network.relay_url = endpoint.current_address().relay_url();
  const auto address = endpoint.current_address();
  network.direct_addresses.clear();
  for (const auto& socket : address.direct_addresses) {
    if (network.direct_addresses.size() == tessel_network::kMaxDirectAddresses) break;
    network.direct_addresses.push_back(socket.to_string());
  }
}

// The steps after the daemon opened the window; the caller holds lifecycle and the
// pairing-session slot.
Task<Result<agentd::types::PairSession>> complete_invitation(
    AppState& state, std::shared_ptr<agentd::Daemon> daemon, agentd::types::PairSession session,
    std::shared_ptr<agentd::pair_http::ListenerStop> listener) {
  const auto& services = state.services();
  agentd::pair_http::OpenOptions options;
  options.stop = listener;
  if (services.pair_route_probe) options.route_probe = *services.pair_route_probe;
  auto opening = agentd::pair_http::open(daemon, std::move(options));
  auto urls = co_await std::move(opening);
  if (!urls) co_return std::unexpected(urls.error());

  if (auto invitation = parse_invitation(session.qr_payload)) {
    (*invitation)["pair_urls"] = *urls;
    try {
      session.qr_payload = write_invitation(*invitation);
    } catch (const SortedJson::exception&) {
      // The invitation then goes without its pair URLs.
    }
  }

  // A store that refuses is still a failure; an unusable item reads as the defaults.
  auto loading = runtime::load_usable_relay_settings(services);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());

  // Only a relay the running endpoint uses: the private relay it was given, with its key,
  // or else its own current relay. A relay stored after the start is not used until the
  // next one, and a device sent there could not reach this host.
  auto network = std::make_optional<tessel_network::PeerNetwork>();
  {
    auto slot = co_await state.network.lock.lock();
    if (!slot) co_return std::unexpected(errors::invitation_unwritable());
    if (state.network.value) {
      if (state.relay_in_use) network = *state.relay_in_use;
      add_endpoint_hints(state.network.value->endpoint, *network);
    }
  }

  auto invitation = parse_invitation(session.qr_payload);
  if (!invitation) co_return std::unexpected(errors::invitation_unwritable());
  auto validated = tessel_network::PeerNetwork::validate(std::move(*network));
  if (!validated) co_return std::unexpected(errors::network_addresses_unusable());
  (*invitation)["network"] = validated->invitation_value();
  try {
    session.qr_payload = write_invitation(*invitation);
  } catch (const SortedJson::exception&) {
    co_return std::unexpected(errors::invitation_unwritable());
  }
  co_return session;
}

}  // namespace

Task<Result<agentd::types::PairSession>> start_pairing(AppState& state,
                                                       std::string_view window_label) {
  if (window_label != "main") co_return std::unexpected(errors::not_main_window());
  auto lifecycle = co_await state.lifecycle.lock();
  if (!lifecycle) co_return std::unexpected(runtime::errors::shutting_down());
  auto slot = co_await state.pair_session.lock.lock();
  if (!slot) co_return std::unexpected(runtime::errors::shutting_down());

  auto daemon = runtime::service(state);
  if (!daemon) co_return std::unexpected(daemon.error());
  auto reading = (*daemon)->pairing_state();
  const auto current = co_await std::move(reading);
  auto& held = state.pair_session.value;
  if (held) {
    if (current.session_id == held->session_id &&
        agentd::types::pairing_state::is_open(current.state))
      co_return *held;
    held.reset();
  }

  auto opening = (*daemon)->start_pairing();
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());

  auto listener = std::make_shared<agentd::pair_http::ListenerStop>();
  auto completing = complete_invitation(state, *daemon, *opened, listener);
  auto completed = co_await std::move(completing);
  if (!completed) {
    // Nobody holds this window: left open it would refuse every new start until it
    // expires, with a listener open on every interface. End both before answering.
    auto cancelling = (*daemon)->cancel_pairing(opened->session_id);
    (void)co_await std::move(cancelling);
    auto stopping = listener->stop();
    co_await std::move(stopping);
    co_return std::unexpected(completed.error());
  }
  state.keep_pair_listener(std::move(listener));
  held = *completed;
  co_return std::move(*completed);
}

}  // namespace agent_tessel_desktop_lib::commands

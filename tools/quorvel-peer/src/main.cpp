// quorvel-peer: the command-line peer of the encrypted endpoint.
//
//   quorvel-peer --key FILE id
//   quorvel-peer --key FILE [--bind IP:PORT] serve-echo
//   quorvel-peer --key FILE --host ENDPOINT_ID --addr IP:PORT cat
//   quorvel-peer --key FILE --host ENDPOINT_ID --addr IP:PORT rpc METHOD [BODY] [--timeout-ms N]
//   quorvel-peer --key FILE --host ENDPOINT_ID --addr IP:PORT hold
//   quorvel-peer --key FILE --host ENDPOINT_ID --addr IP:PORT flood [--streams N] [--requests N]
//   ...
//   quorvel-peer --key FILE [--host ENDPOINT_ID] [--addr IP:PORT] pair
//       (--invitation-file FILE | --invitation JSON) [--name NAME]
//   quorvel-peer --key FILE --host ENDPOINT_ID --addr IP:PORT io PROCESS_ID GENERATION
//       [options]
//
// Each takes a relay too: --relay URL [--relay-key-file FILE | --relay-key K]
// [--relay-ca FILE].
//
// Global options come before the subcommand; a subcommand's own options after it.

#include <iostream>
#include <map>

#include "quorvel/peer/key_file.hpp"
#include "quorvel/sys/syscall.hpp"
#include "relay_entry.hpp"
#include "subcommands.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::peer_tool;

int run_subcommand(const Options& options) {
  static const std::map<std::string, int (*)(Tool&)> subcommands = {
      {"serve-echo", serve_echo}, {"cat", cat},   {"rpc", rpc}, {"hold", hold},
      {"flood", flood},           {"pair", pair}, {"io", io}};
  auto key = peer::load_or_create_key_file(options.key_file);
  if (!key) return fail(key.error());
  if (options.subcommand == "id") {
    std::cout << key->public_key().to_text() << "\n";
    return 0;
  }
  auto subcommand = subcommands.find(options.subcommand);
  if (subcommand == subcommands.end()) {
    std::cerr << kUsage;
    return 2;
  }
  // One reactor thread: the endpoint and the command's tasks take turns instead of waking
  // each other across threads for every packet and acknowledgement.
  rt::Runtime runtime(1);
  auto builder = peer::Builder::empty().default_preset().secret_key(*key).alpns({options.alpn});
  for (const auto& text : options.binds) {
    auto address = peer::SocketAddress::parse(text);
    if (!address) return fail(address.error().message);
    if (auto accepted = builder.bind_address(*address); !accepted)
      return fail(accepted.error().message);
  }
  std::optional<std::string> relay_url;
  if (options.relay_url) {
    auto relay = relay_entry(*options.relay_url, options.relay_key, options.relay_ca);
    if (!relay) return fail(relay.error());
    relay_url = relay->url;
    builder.relay_mode(peer::RelayMode::custom(peer::RelayMap({std::move(*relay)})));
  }
  auto endpoint = builder.bind(runtime.executor());
  if (!endpoint) return fail(endpoint.error().message);

  Tool tool{options, runtime, *endpoint, relay_url};
  const int status = subcommand->second(tool);
  block_on(runtime, [](peer::Endpoint endpoint) -> rt::Task<int> {
    co_await endpoint.close();
    co_return 0;
  }(*endpoint));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::sys::ignore_sigpipe();
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  if (options->relay_key_file) {
    options->relay_key = read_secret(*options->relay_key_file);
    if (!options->relay_key) return fail("cannot read the relay access key's file");
  }
  return run_subcommand(*options);
}

// quorvel-load: many devices' RPC streams against one host at its rate limit, and the
// host's refusals at its connection, stream and request limits; one JSON report.
// Exit status 0 when nothing but the expected refusals and closes was seen, 1 otherwise,
// 2 for a bad command line.

#include <iostream>

#include "device_keys.hpp"
#include "load_run.hpp"
#include "options.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/sys/syscall.hpp"

namespace {

using namespace quorvel;

int print_ids(const load::Options& options) {
  for (std::uint32_t device = 0; device < *options.print_ids; ++device) {
    auto key = load::device_key(options.key_dir, device);
    if (!key) {
      std::cerr << "quorvel-load: " << key.error() << "\n";
      return 1;
    }
    std::cout << key->public_key().to_text() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sys::ignore_sigpipe();
  auto options = load::parse_options(argc, argv);
  if (!options) {
    std::cerr << load::kUsage;
    return 2;
  }
  if (options->print_ids) return print_ids(*options);
  auto host = peer::PublicKey::from_text(options->host);
  auto address = peer::SocketAddress::parse(options->addr);
  if (!host || !address) {
    std::cerr << load::kUsage;
    return 2;
  }
  load::LoadSettings settings{*options, *host, *address, options->key_dir};
  auto report = load::run_load(settings);
  const bool clean = report.errors.empty();
  std::cout << json::dump_compact(report.to_json()) << "\n";
  return clean ? 0 : 1;
}

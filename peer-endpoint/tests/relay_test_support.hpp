#pragma once
// A real quorvel-relay per test, with a throw-away CA made once per test program, and the
// pieces the relay tests share: a resolver of fixed names and waits on conditions.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "peer_test_support.hpp"
#include "quorvel/peer/relay.hpp"
#include "quorvel/peer/resolver.hpp"
#include "quorvel/relay_testing/relay_fixture.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace quorvel::peer::testing {

// A TCP port nothing listens on at any address, for a relay a test starts later on it. It is
// taken below the kernel's ephemeral range (32768 and up here), so no port the kernel hands to a
// bind or a connect of a test running beside this one can take it in the meantime.
inline std::uint16_t unused_fixed_port() {
  constexpr unsigned kFirst = 20000, kCount = 12000;
  std::mt19937 random(std::random_device{}());
  asio::io_context io;
  for (int tries = 0; tries < 100; ++tries) {
    const auto port = static_cast<std::uint16_t>(kFirst + random() % kCount);
    asio::ip::tcp::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor.bind({asio::ip::address_v4::any(), port}, ec);
    if (!ec) return port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range in 100 tries";
  return 0;
}

// Answers IPv4 lookups of the names it was given; every other lookup fails.
class FixedResolver final : public Resolver {
 public:
  explicit FixedResolver(std::map<std::string, asio::ip::address_v4> names)
      : names_(std::move(names)) {}
  std::string debug_text() const override { return "FixedResolver"; }
  rt::Task<ResolveResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string host) override {
    auto it = names_.find(host);
    if (it == names_.end()) co_return std::unexpected(ResolveError{"no such name"});
    co_return std::vector{it->second};
  }
  rt::Task<ResolveResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string) override {
    co_return std::unexpected(ResolveError{"no IPv6"});
  }
  rt::Task<ResolveResult<std::vector<std::string>>> lookup_txt(std::string) override {
    co_return std::unexpected(ResolveError{"no TXT"});
  }
  void clear_cache() override {}
  std::shared_ptr<Resolver> reset() override { return std::make_shared<FixedResolver>(names_); }

 private:
  std::map<std::string, asio::ip::address_v4> names_;
};

// Waits (in real time) until `ready` holds, re-checking whenever `changed` is notified.
template <class Ready>
bool wait_until(rt::Runtime& runtime, std::shared_ptr<rt::Notify> changed, Ready ready,
                std::chrono::milliseconds limit) {
  auto wait = [](std::shared_ptr<rt::Notify> changed, Ready ready) -> rt::Task<> {
    for (;;) {
      auto seen = changed->generation();
      if (ready()) co_return;
      if (co_await changed->wait_changed(seen)) co_return;
    }
  };
  return run(runtime, rt::with_timeout(rt::steady_clock(), limit, wait(changed, ready))) && ready();
}

// `from` sends `payload` and finishes; `to` reads it to the end. The bytes read.
inline rt::Task<Result<std::string>> send_across(Connection from, Connection to,
                                                 std::string payload) {
  auto opened = co_await from.open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  if (auto written = co_await opened->send.write(payload); !written)
    co_return std::unexpected(written.error());
  if (auto finished = opened->send.finish(); !finished) co_return std::unexpected(finished.error());
  auto accepted = co_await to.accept_bi();
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return co_await accepted->recv.read_to_end(payload.size() + 1);
}

// One round trip on a fresh stream of `device`'s connection to `host`'s.
inline rt::Task<Result<std::string>> round_trip(Connection device, Connection host,
                                                std::string text) {
  auto there = co_await send_across(device, host, text);
  if (!there) co_return there;
  co_return co_await send_across(host, device, *there + " back");
}

// `device` dials `host` through the relay at `url` while `host` accepts: the host's
// connection first.
inline std::pair<Result<Connection>, Result<Connection>> dial_through_relay(rt::Runtime& runtime,
                                                                            Endpoint host,
                                                                            Endpoint device,
                                                                            std::string url) {
  using namespace std::chrono_literals;
  using namespace asio::experimental::awaitable_operators;
  auto [accepted, dialled] = run(
      runtime,
      [](Endpoint host, Endpoint device,
         std::string url) -> rt::Task<std::tuple<Result<Connection>, Result<Connection>>> {
        // g++ 12 may destroy a braced temporary of a co_await full-expression twice.
        RelayAddress relay{url};
        auto [a, d] =
            co_await (accept_one(host, 10s) && device.connect(host.id(), relay, test_alpn, 10s));
        co_return std::make_tuple(std::move(a), std::move(d));
      }(host, device, std::move(url)));
  return {std::move(accepted), std::move(dialled)};
}

// The relay listens on every IPv4 address: the tests reach it at more than one loopback
// address.
class RelayFixture : public relay_testing::RelayProcessTest {
 protected:
  RelayFixture() : RelayProcessTest("0.0.0.0") {}

  std::string relay_url(std::string_view host = "127.0.0.1") const {
    return fmt::format("https://{}:{}/", host, relay_->port());
  }
  // The relay's entry: checked against the test CA.
  RelayConfig relay_config(std::optional<std::string> token = std::nullopt,
                           std::string_view host = "127.0.0.1") const {
    return RelayConfig{relay_url(host), std::move(token), certificates_.ca_file.string()};
  }
};

}  // namespace quorvel::peer::testing

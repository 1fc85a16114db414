// The relay client's way to a relay: a name's addresses raced, definite answers told at
// once by name, and TLS servers that send more than the relay does.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "owned_relay_client.hpp"
#include "quorvel/log/capture.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/testing.hpp"
#include "relay_client.hpp"
#include "relay_dial.hpp"
#include "relay_test_support.hpp"

namespace quorvel::peer::testing {
namespace {

using namespace std::chrono_literals;
using detail::RelayClient;
using tcp = asio::ip::tcp;

// Answers lookups of any name with the lists it was given.
class ListResolver final : public Resolver {
 public:
  ListResolver(std::vector<asio::ip::address_v4> v4, std::vector<asio::ip::address_v6> v6)
      : v4_(std::move(v4)), v6_(std::move(v6)) {}
  std::string debug_text() const override { return "ListResolver"; }
  rt::Task<ResolveResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string) override {
    if (v4_.empty()) co_return std::unexpected(ResolveError{"no IPv4"});
    co_return v4_;
  }
  rt::Task<ResolveResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string) override {
    if (v6_.empty()) co_return std::unexpected(ResolveError{"no IPv6"});
    co_return v6_;
  }
  rt::Task<ResolveResult<std::vector<std::string>>> lookup_txt(std::string) override {
    co_return std::unexpected(ResolveError{"no TXT"});
  }
  void clear_cache() override {}
  std::shared_ptr<Resolver> reset() override { return std::make_shared<ListResolver>(v4_, v6_); }

 private:
  std::vector<asio::ip::address_v4> v4_;
  std::vector<asio::ip::address_v6> v6_;
};

// A listener at `address`:`port` whose accept queue is full: the kernel drops every SYN
// that comes, as a firewall that drops the relay's port would.
class SynDropper {
 public:
  SynDropper(const char* address, std::uint16_t port) {
    listener_ = open_bound(address, port);
    if (listener_ < 0 || ::listen(listener_, 0) != 0) return;
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const auto to = sockaddr_of(address, port);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      fillers_.push_back(fd);
    }
  }
  ~SynDropper() {
    for (const int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  bool ready() const { return listener_ >= 0 && fillers_.size() == 2; }

 private:
  static sockaddr_in sockaddr_of(const char* address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = asio::ip::make_address_v4(address).to_uint();
    to.sin_addr.s_addr = htonl(to.sin_addr.s_addr);
    return to;
  }
  static int open_bound(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto at = sockaddr_of(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int listener_ = -1;
  std::vector<int> fillers_;
};

// The relay listens on 127.0.0.1 alone, so that other loopback addresses of its port are
// free for stand-ins.
class PeerRelayConnect : public relay_testing::RelayProcessTest {
 protected:
  PeerRelayConnect() : RelayProcessTest("127.0.0.1") {}

  using Client = OwnedRelayClient;

  // A client of the relay named "localhost" at `port`, whose addresses `resolver` gives.
  Client client(std::uint16_t port, std::shared_ptr<Resolver> resolver) {
    return client_of(fmt::format("https://localhost:{}/", port), std::move(resolver));
  }
  Client client_of(std::string url, std::shared_ptr<Resolver> resolver) {
    RelayClient::Settings settings{
        RelayConfig{std::move(url), std::nullopt, certificates_.ca_file.string()},
        key_from(1),
        std::move(resolver),
        rt::steady_clock(),
        rt::system_random(),
        nullptr};
    // One attempt is all a test looks at.
    settings.backoff = {60s, 60s};
    return Client(new RelayClient(runtime_.executor(), std::move(settings)),
                  JoinedRelayClient{&runtime_});
  }
  bool registered(const RelayClient& c, std::chrono::milliseconds limit) {
    return wait_until(
        runtime_, c.changed(), [&] { return c.status().registered; }, limit);
  }
  std::optional<EndpointError> failure(const RelayClient& c, std::chrono::milliseconds limit) {
    wait_until(
        runtime_, c.changed(), [&] { return c.status().last_error.has_value(); }, limit);
    return c.status().last_error;
  }
  static std::string last_warning(const log::Capture& logs) {
    const auto warned = logs.messages("quorvel::peer::relay");
    return warned.empty() ? std::string() : warned.back();
  }

  rt::Runtime runtime_;
};

TEST(PeerRelayAttemptOrder, FamiliesTakeTurnsIPv6FirstEachInItsLookupsOrder) {
  const auto at = [](const char* ip) { return tcp::endpoint(asio::ip::make_address(ip), 443); };
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> v6, v4, order;
  };
  const Case cases[] = {
      {"both",
       {at("2001:db8::1"), at("2001:db8::2")},
       {at("192.0.2.1"), at("192.0.2.2")},
       {at("2001:db8::1"), at("192.0.2.1"), at("2001:db8::2"), at("192.0.2.2")}},
      {"more IPv4",
       {at("2001:db8::1")},
       {at("192.0.2.1"), at("192.0.2.2"), at("192.0.2.3")},
       {at("2001:db8::1"), at("192.0.2.1"), at("192.0.2.2"), at("192.0.2.3")}},
      {"IPv4 alone", {}, {at("192.0.2.2"), at("192.0.2.1")}, {at("192.0.2.2"), at("192.0.2.1")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::attempt_order(c.v6, c.v4), c.order) << c.name;
  }
}

// The first address drops every SYN: the next one is tried a moment later, not after the
// whole set-up limit (10 s) has gone on the first.
TEST_F(PeerRelayConnect, AFirstAddressThatDropsSynsLeavesTheNextToRegister) {
  start_relay();
  SynDropper dropper("127.0.0.2", relay_->port());
  ASSERT_TRUE(dropper.ready());
  auto relay = client(relay_->port(), std::make_shared<ListResolver>(
                                          std::vector{asio::ip::make_address_v4("127.0.0.2"),
                                                      asio::ip::make_address_v4("127.0.0.1")},
                                          std::vector<asio::ip::address_v6>{}));
  EXPECT_TRUE(registered(*relay, 5s)) << "not registered through the second address";
}

// A port nothing listens on at every address is a definite answer: the attempt ends at
// once, says so in plain words and names each address.
TEST_F(PeerRelayConnect, EveryAddressRefusingEndsTheAttemptNamingThemAll) {
  const auto port = unused_fixed_port();
  log::Capture logs;
  auto relay = client(
      port, std::make_shared<ListResolver>(std::vector{asio::ip::make_address_v4("127.0.0.2"),
                                                       asio::ip::make_address_v4("127.0.0.3")},
                                           std::vector<asio::ip::address_v6>{}));
  EXPECT_EQ(failure(*relay, 5s), EndpointError::relay_unreachable());
  const auto status = relay->status();
  EXPECT_EQ(status.last_cause, "nothing listens at the relay's address");
  EXPECT_EQ(status.last_kind, detail::FailureKind::definite);
  EXPECT_TRUE(status.answered_no());
  const auto warned = last_warning(logs);
  for (const auto* address : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_NE(warned.find(fmt::format("{}:{}: Connection refused", address, port)),
              std::string::npos)
        << warned;
  }
}

// `openssl s_server`, which sends TLS 1.3 session tickets after its handshake (as any
// OpenSSL server does by default) and answers any request with an HTTP/1.0 page, which is
// no relay's answer.
class TicketingServer {
 public:
  TicketingServer(const relay_testing::TestCertificates& certificates, std::uint16_t port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const auto cert = certificates.cert_file.string();
      const auto key = certificates.key_file.string();
      const auto accept = fmt::format("127.0.0.1:{}", port);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-tls1_3", "-cert", cert.c_str(),
               "-key", key.c_str(), "-accept", accept.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TicketingServer() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGTERM);
    quorvel::sys::testing::wait_child_within(pid_, "the ticketing server's exit on SIGTERM");
  }
  // Whether it listens at `port`; false once it has exited (another took the port first).
  bool listening(std::uint16_t port) {
    bool up = false;
    sys::testing::eventually(
        [&] {
          if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return exited_ = true;
          asio::io_context io;
          tcp::socket probe(io);
          asio::error_code ec;
          probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
          return up = !ec;
        },
        10s);
    return up;
  }

 private:
  bool exited_ = false;
  pid_t pid_ = -1;
};

// Records that wait in the TLS session's input behind a ticket are read without more bytes
// arriving: the server's answer (here its page) ends the attempt at once.
TEST_F(PeerRelayConnect, ATlsServerThatSendsSessionTicketsIsAnsweredWithoutStalling) {
  // A port free a moment ago may be taken before the server binds it: then another.
  std::optional<TicketingServer> server;
  std::uint16_t port = 0;
  for (int tries = 0; tries < 3 && !server; ++tries) {
    port = unused_fixed_port();
    server.emplace(certificates_, port);
    if (!server->listening(port)) server.reset();
  }
  ASSERT_TRUE(server) << "openssl s_server never listened";
  log::Capture logs;
  auto relay = client_of(fmt::format("https://127.0.0.1:{}/", port), unavailable_resolver());
  EXPECT_EQ(failure(*relay, 5s), EndpointError::relay_refused()) << last_warning(logs);
  EXPECT_NE(last_warning(logs).find("(a malformed upgrade answer)"), std::string::npos)
      << last_warning(logs);
}

}  // namespace
}  // namespace quorvel::peer::testing

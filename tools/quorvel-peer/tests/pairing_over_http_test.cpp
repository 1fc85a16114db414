// Pairing through the test host's HTTP pairing listener: curl as the device, bad input
// from raw loopback sockets, and the paired device then reaching the host over QUIC.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

#include <fstream>
#include <list>

#include "networked_host.hpp"

namespace quorvel::peer_testing {
namespace {

using namespace std::chrono_literals;

const std::string kAccepted = R"({"ok":true})";
const std::string kInvalid = R"({"ok":false,"message":"invalid pair body"})";
const std::string kRefused =
    R"({"message":"Pairing invitation is invalid, consumed or expired.","ok":false})";

struct HttpAnswer {
  std::string status;  // "200", or empty when nothing came back
  std::string body;
};

// One raw connection to the listener on 127.0.0.1, from 127.0.0.`source` (standing for a
// host of its own: the listener shares its places out per address).
class RawClient {
 public:
  explicit RawClient(int port, std::uint8_t source = 1)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawClient(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Reads until the listener closes, at most `limit`.
  HttpAnswer answer(std::chrono::milliseconds limit = 10s) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    HttpAnswer answer;
    const auto blank = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) != 0 || blank == std::string::npos) return answer;
    answer.status = received.substr(9, 3);
    answer.body = received.substr(blank + 4);
    return answer;
  }

 private:
  int fd_;
};

std::string post(const std::string& body) {
  return "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class PairingOverHttpTest : public NetworkedHostTest {
 protected:
  // Opens a pairing window and its listener; the listener's loopback URL.
  std::string open_window() {
    auto session = host_->call("start_pairing");
    EXPECT_TRUE(session.contains("ok")) << session.dump();
    if (!session.contains("ok")) return {};
    token_ = session["ok"]["token"].get<std::string>();
    auto opened = host_->call("open_pair_listener");
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    if (!opened.contains("ok")) return {};
    const auto url = opened["ok"]["urls"][0].get<std::string>();
    const auto colon = url.rfind(':');
    listener_port_ = std::stoi(url.substr(colon + 1));
    return url;
  }

  std::string body_for(const std::string& device, const std::string& token) const {
    return quorvel::json::dump_compact(
        {{"token", token}, {"name", device}, {"device_id", device_id(device)}});
  }

  // Posts `body` with curl, the way a device without the companion client would.
  HttpAnswer curl(const std::string& url, const std::string& body) const {
    const auto body_file = folder_ / "body.json";
    std::ofstream(body_file) << body;
    const std::string command =
        "curl --silent --noproxy '*' --max-time 20 -H 'Content-Type: application/json' "
        "--data-binary @'" +
        body_file.string() + "' -w '\\n%{http_code}' '" + url + "'";
    HttpAnswer answer;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return answer;
    std::string output;
    char chunk[512];
    while (auto got = ::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
    ::pclose(pipe);
    const auto last_line = output.rfind('\n');
    if (last_line == std::string::npos) return answer;
    answer.body = output.substr(0, last_line);
    answer.status = output.substr(last_line + 1);
    return answer;
  }

  std::string pending_request_id() {
    auto state = host_->call("pairing_state");
    EXPECT_EQ(state["ok"]["state"], "pending") << state.dump();
    return state["ok"]["request"]["request_id"].is_string()
               ? state["ok"]["request"]["request_id"].get<std::string>()
               : std::string();
  }

  std::string token_;
  int listener_port_ = 0;
};

TEST_F(PairingOverHttpTest, CurlPairsADeviceOnlyWhenTheUserApproves) {
  ASSERT_TRUE(start_network().contains("ok"));
  struct Case {
    const char* device;
    bool approve;
  };
  for (const Case c : {Case{"approved-phone", true}, Case{"rejected-phone", false}}) {
    SCOPED_TRACE(c.device);
    const auto url = open_window();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    auto posted = curl(url, body_for(c.device, token_));
    EXPECT_EQ(posted.status, "200");
    EXPECT_EQ(posted.body, kAccepted);
    const auto request_id = pending_request_id();
    // Pending is not paired.
    EXPECT_EQ(rpc(c.device, "Ping").status, 1);

    auto decided = c.approve ? host_->call("approve_pairing",
                                           {{"requestId", request_id}, {"permissions", {"view"}}})
                             : host_->call("reject_pairing", {{"requestId", request_id}});
    ASSERT_TRUE(decided.contains("ok")) << decided.dump();
    auto ping = rpc(c.device, "Ping");
    EXPECT_EQ(ping.status, c.approve ? 0 : 1) << ping.out << ping.err;
    EXPECT_EQ(ping.out, c.approve
                            ? "null"
                            : R"({"code":"unauthorized","message":"Device is not authorized."})");
    // The token was used up either way.
    auto again = curl(url, body_for(c.device, token_));
    EXPECT_EQ(again.status, "401");
    EXPECT_EQ(again.body, kRefused);
  }

  // At the end of its input the host ends its open listener rather than waiting out its
  // lifetime; a connection still sending its request is closed unanswered.
  RawClient sending(listener_port_);
  ASSERT_TRUE(sending.connected());
  sending.send("POST /pair HTTP/1.1\r\n");
  const auto closing_from = std::chrono::steady_clock::now();
  EXPECT_EQ(close_host(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closing_from, 5s)
      << "the exit waited for the listener";
  EXPECT_EQ(sending.answer(1s).status, "");
}

TEST_F(PairingOverHttpTest, EachBadInputGetsItsAnswerAndALaterValidRequestIsStillAnswered) {
  ASSERT_TRUE(start_network().contains("ok"));
  const auto url = open_window();
  ASSERT_NE(listener_port_, 0);

  // Held open without a request while the rest runs, from ten other addresses: more than
  // the listener serves at once, so the requests below take the places of slow ones.
  std::list<RawClient> flood;
  for (int i = 0; i < 80; ++i) {
    flood.emplace_back(listener_port_, static_cast<std::uint8_t>(10 + i % 10));
    ASSERT_TRUE(flood.back().connected()) << i;
  }
  RawClient silent(listener_port_);
  ASSERT_TRUE(silent.connected());

  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", post("this is not json"), "400", kInvalid},
      {"JSON without the three strings", post(R"({"token":"x","name":"n"})"), "400", kInvalid},
      {"longer than 4096 bytes", post(body_for("phone", token_ + std::string(5000, ' '))), "400",
       kInvalid},
      {"wrong token", post(body_for("phone", std::string(64, '0'))), "401", kRefused},
  };
  std::list<RawClient> bad;
  for (const auto& c : cases) {
    bad.emplace_back(listener_port_);
    ASSERT_TRUE(bad.back().connected()) << c.name;
    bad.back().send(c.request);
  }
  std::size_t index = 0;
  for (auto& client : bad) {
    const auto& c = cases[index++];
    auto answer = client.answer(20s);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  // A connection that sends nothing is answered once the read limit has passed (shorter
  // while every place is taken).
  const auto waited_from = std::chrono::steady_clock::now();
  auto silence = silent.answer(15s);
  EXPECT_EQ(silence.status, "400");
  EXPECT_EQ(silence.body, kInvalid);
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, 10s);

  auto posted = curl(url, body_for("phone", token_));
  EXPECT_EQ(posted.status, "200");
  EXPECT_EQ(posted.body, kAccepted);
  EXPECT_FALSE(pending_request_id().empty());
  for (auto& client : flood) EXPECT_EQ(client.answer(15s).status, "400");
}

}  // namespace
}  // namespace quorvel::peer_testing

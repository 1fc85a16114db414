#pragma once
// A plain blocking TCP client on 127.0.0.1 for the listener tests, byte by byte in control.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace agentd::pair_http::testing {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Status code and body of a whole response; status 0 when it is not one.
inline HttpAnswer parse_answer(std::string_view response) {
  HttpAnswer answer;
  if (response.substr(0, 9) != "HTTP/1.1 " || response.size() < 12) return answer;
  answer.status = std::stoi(std::string(response.substr(9, 3)));
  const auto blank = response.find("\r\n\r\n");
  if (blank != std::string_view::npos) answer.body = std::string(response.substr(blank + 4));
  return answer;
}

// 127.0.0.N, one of the loopback addresses a test can send from to stand for devices and
// attackers on other hosts.
inline std::uint32_t loopback_source(std::uint8_t n) {
  return (127u << 24) | n;
}

class Client {
 public:
  // Connects to 127.0.0.1:`port` from `source` (host byte order), any port of it.
  // `receive_buffer`, when not zero, is asked for before connecting (a small one keeps
  // the window small, as a slow reader's).
  explicit Client(std::uint16_t port, std::uint32_t source = INADDR_LOOPBACK,
                  int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    if (receive_buffer != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Everything the listener sends until it closes, or nullopt when it has not closed
  // within `wait` (what arrived so far stays buffered for the next call).
  std::optional<HttpAnswer> answer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[1024];
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return parse_answer(received_);
      received_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// True once connecting to `port` is refused, polling for up to `wait`.
inline bool refused_within(std::uint16_t port, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Client(port).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline std::string post(std::string_view body) {
  return "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace agentd::pair_http::testing

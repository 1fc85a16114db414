#pragma once
// A relay that fails every attempt: a TCP listener on loopback that takes each connection
// and closes it at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace agent_tessel_desktop_lib::testing {

// Counts the attempts it took.
class RefusingRelay {
 public:
  RefusingRelay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingRelay() { ::close(fd_); }
  RefusingRelay(const RefusingRelay&) = delete;
  RefusingRelay& operator=(const RefusingRelay&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Closes the connections waiting to be taken; how many were taken so far.
  int attempts() {
    for (int taken; (taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(taken);
      ++attempts_;
    }
    return attempts_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int attempts_ = 0;
};

}  // namespace agent_tessel_desktop_lib::testing

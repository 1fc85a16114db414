#pragma once
// A UDP relay of the tests' own between a device and a host, standing in for a NAT: the
// device sends to the relay, which forwards from its outward socket to the host and sends
// the host's answers back. Tests switch the outward socket (a NAT rebinding: the host sees
// the device at a new port, and the old port is gone), drop what goes to the device, or hold
// what goes either way in the relay's socket until they let it go.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvel/peer/socket_address.hpp"

namespace quorvel::peer::testing {

class UdpRelay {
 public:
  explicit UdpRelay(SocketAddress host) : host_(host) {
    listening_ = bound_socket();
    outward_ = bound_socket();
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stopping_ = true;
    wake();
    thread_.join();
    ::close(listening_);
    ::close(outward_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where the device sends.
  SocketAddress address() const { return local_address(listening_); }
  // Where the host sees the device.
  SocketAddress outward_address() const {
    std::lock_guard lock(mutex_);
    return local_address(outward_);
  }
  // Forwards from a new port from now on; the old port is closed.
  void rebind() {
    int fresh = bound_socket();
    std::lock_guard lock(mutex_);
    ::close(outward_);
    outward_ = fresh;
    wake();
  }
  void drop_to_device(bool drop) { dropping_ = drop; }
  // Held datagrams wait in the relay (those from the device in its socket, those to the
  // device in a queue of its own, counted); those to the device go on together, in one
  // burst, once let go.
  void hold_to_device(bool hold) {
    {
      std::lock_guard lock(mutex_);
      holding_to_device_ = hold;
    }
    wake();
  }
  void hold_from_device(bool hold) {
    holding_from_device_ = hold;
    wake();
  }
  // Whether a datagram from the device is waiting in the relay (held, or not yet read).
  bool waiting_from_device() const {
    pollfd fd{listening_, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
  }
  // The largest datagram forwarded to the device so far, in bytes.
  std::size_t largest_to_device() const { return largest_to_device_; }
  // Waits until at least `count` datagrams to the device were dropped; false after `limit`.
  bool wait_dropped(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return counted_.wait_for(lock, limit, [&] { return dropped_ >= count; });
  }
  // How many datagrams went on to the device so far; waits until at least `count` did,
  // false after `limit`.
  std::size_t forwarded_to_device() const {
    std::lock_guard lock(mutex_);
    return forwarded_;
  }
  // How many datagrams from the device went on to the host so far.
  std::size_t forwarded_from_device() const {
    std::lock_guard lock(mutex_);
    return forwarded_from_device_;
  }
  bool wait_forwarded_to_device(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return counted_.wait_for(lock, limit, [&] { return forwarded_ >= count; });
  }
  // How many datagrams to the device are held now.
  std::size_t held_to_device() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("relay bind");
    }
    return fd;
  }
  static SocketAddress local_address(int fd) {
    asio::ip::udp::endpoint endpoint;
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    ::getsockname(fd, endpoint.data(), &length);
    endpoint.resize(length);
    return SocketAddress(endpoint);
  }
  void wake() {
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }

  void run() {
    std::array<std::uint8_t, 65536> buffer{};
    while (!stopping_) {
      int outward = 0;
      {
        std::lock_guard lock(mutex_);
        outward = outward_;
      }
      forward_held();
      // A negative descriptor is one poll leaves out: what the device sends is held in the
      // socket, unread.
      std::array<pollfd, 3> fds{pollfd{holding_from_device_ ? -1 : listening_, POLLIN, 0},
                                pollfd{outward, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[2].revents) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof(drain)) > 0) {
        }
        continue;  // the outward socket may have changed
      }
      if (fds[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t length = sizeof(from);
        auto n = ::recvfrom(listening_, buffer.data(), buffer.size(), 0,
                            reinterpret_cast<sockaddr*>(&from), &length);
        if (n >= 0) {
          std::lock_guard lock(mutex_);
          device_ = from;
          device_length_ = length;
          ::sendto(outward_, buffer.data(), static_cast<std::size_t>(n), 0, host_.endpoint().data(),
                   static_cast<socklen_t>(host_.endpoint().size()));
          ++forwarded_from_device_;
        }
      }
      if (fds[1].revents & POLLIN) {
        std::lock_guard lock(mutex_);
        if (outward != outward_) continue;  // switched meanwhile: that port is gone
        // Everything waiting is read before any of it goes on, so that what was held
        // reaches the device at once.
        std::vector<std::vector<std::uint8_t>> burst;
        for (ssize_t n; (n = ::recv(outward_, buffer.data(), buffer.size(), 0)) >= 0;)
          burst.emplace_back(buffer.begin(), buffer.begin() + n);
        if (device_length_ == 0) continue;
        for (auto& datagram : burst) {
          if (dropping_) {
            ++dropped_;
          } else if (holding_to_device_) {
            held_.push_back(std::move(datagram));
          } else {
            forward_locked(datagram);
          }
        }
        counted_.notify_all();
      }
    }
  }

  // Sends what was held to the device, all of it at once, once it is let go.
  void forward_held() {
    std::lock_guard lock(mutex_);
    if (holding_to_device_ || held_.empty()) return;
    for (const auto& datagram : held_) forward_locked(datagram);
    held_.clear();
    counted_.notify_all();
  }

  void forward_locked(const std::vector<std::uint8_t>& datagram) {
    largest_to_device_ = std::max(largest_to_device_.load(), datagram.size());
    ::sendto(listening_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&device_),
             device_length_);
    ++forwarded_;
  }

  SocketAddress host_;
  int listening_ = -1;
  int outward_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable counted_;  // dropped_ or forwarded_ moved
  std::size_t dropped_ = 0;
  std::size_t forwarded_from_device_ = 0;
  std::size_t forwarded_ = 0;
  std::vector<std::vector<std::uint8_t>> held_;  // to the device, while holding_to_device_
  sockaddr_storage device_{};
  socklen_t device_length_ = 0;
  std::atomic<bool> dropping_{false};
  bool holding_to_device_ = false;  // under mutex_
  std::atomic<bool> holding_from_device_{false};
  std::atomic<std::size_t> largest_to_device_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quorvel::peer::testing

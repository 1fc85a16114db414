#pragma once
// One instance per user where no session bus can be reached: the abstract Unix socket
// "<id>.<effective uid>". The first launch holds it; a later launch connects, and the holder
// shows its panel and answers with one byte. Any local user can bind or reach an abstract
// name, so both sides check the other's user (SO_PEERCRED): a launch never talks to another
// user's holder, and the holder never acts for another user's launch.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quorvel/sys/fd.hpp"

namespace quorvel::shell {

// "<id>.<effective uid>".
std::string instance_socket_name(std::string_view id);

enum class LaunchRole {
  first_instance,  // this process holds the name and is the instance
  handed_over,     // the holder took this launch (its panel is shown): exit 0
};

class InstanceSocket;

struct InstanceClaim {
  LaunchRole role = LaunchRole::first_instance;
  std::unique_ptr<InstanceSocket> socket;  // the held name, for LaunchRole::first_instance
};

class InstanceSocket {
 public:
  // Claims `name`, or hands this launch to the process of this user that holds it, waiting
  // up to `answer_limit` for its answer. Fails when the holder is another user's process
  // (nothing is sent to it), when it does not answer in time, or a socket call fails.
  static std::expected<InstanceClaim, std::string> claim(std::string_view name,
                                                         std::chrono::milliseconds answer_limit);

  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;

  // From now on every launch of this user that connects runs `launched` and is then
  // answered; connections of other users are closed unanswered. Launches that connected
  // before are served at once. On the thread of GLib's default main context, which
  // runs `launched`.
  void serve(std::function<void()> launched);

 private:
  explicit InstanceSocket(sys::UniqueFd listener) : listener_(std::move(listener)) {}
  void accept_pending();

  sys::UniqueFd listener_;
  unsigned source_ = 0;
  std::function<void()> launched_;
};

}  // namespace quorvel::shell

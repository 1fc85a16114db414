#include "quorvel/shell/instance_socket.hpp"

#include <unistd.h>

#include <glib-unix.h>

#include <cstddef>

#include "quorvel/sys/file_io.hpp"
#include "quorvel/sys/local_socket.hpp"

namespace quorvel::shell {
namespace {

constexpr std::byte shown{'1'};

std::string failure(std::string_view what, std::error_code error) {
  return std::string(what) + ": " + error.message();
}

// Asks the holder on `connection` to show its panel. The holder's user is checked first:
// another user's process could have bound our name before us.
std::expected<InstanceClaim, std::string> hand_over(const sys::UniqueFd& connection,
                                                    std::string_view name,
                                                    std::chrono::milliseconds answer_limit) {
  auto holder = sys::peer_credentials(connection.get());
  if (!holder)
    return std::unexpected(failure("cannot identify the running instance", holder.error()));
  if (holder->uid != ::geteuid()) {
    return std::unexpected("the single-instance name " + std::string(name) +
                           " is held by a process of user " + std::to_string(holder->uid));
  }
  auto ready = sys::wait_readable(connection.get(), answer_limit);
  if (!ready) return std::unexpected(failure("no answer from the running instance", ready.error()));
  if (!*ready) return std::unexpected(std::string("the running instance did not answer in time"));
  std::byte answer[1];
  auto read = sys::read_some(connection.get(), answer);
  if (!read) return std::unexpected(failure("no answer from the running instance", read.error()));
  if (*read != 1 || answer[0] != shown) {
    return std::unexpected(std::string("the running instance ended without answering"));
  }
  return InstanceClaim{LaunchRole::handed_over, nullptr};
}

}  // namespace

std::string instance_socket_name(std::string_view id) {
  return std::string(id) + "." + std::to_string(::geteuid());
}

std::expected<InstanceClaim, std::string> InstanceSocket::claim(
    std::string_view name, std::chrono::milliseconds answer_limit) {
  // A holder may end between our bind and our connect: then the name is free again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto listener = sys::listen_abstract(name);
    if (listener) {
      return InstanceClaim{
          LaunchRole::first_instance,
          std::unique_ptr<InstanceSocket>(new InstanceSocket(std::move(*listener)))};
    }
    if (listener.error() != std::errc::address_in_use) {
      return std::unexpected(failure("cannot claim the single-instance name", listener.error()));
    }
    auto connection = sys::connect_abstract(name);
    if (connection) return hand_over(*connection, name, answer_limit);
    if (connection.error() != std::errc::connection_refused) {
      return std::unexpected(failure("cannot reach the running instance", connection.error()));
    }
  }
  return std::unexpected(std::string("the single-instance name keeps changing hands"));
}

InstanceSocket::~InstanceSocket() {
  if (source_) g_source_remove(source_);
}

void InstanceSocket::serve(std::function<void()> launched) {
  launched_ = std::move(launched);
  // The source goes in the destructor, before `this` does.
  source_ = g_unix_fd_add(
      listener_.get(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<InstanceSocket*>(data)->accept_pending();
        return G_SOURCE_CONTINUE;
      },
      this);
  accept_pending();
}

void InstanceSocket::accept_pending() {
  for (;;) {
    auto connection = sys::accept_connection(listener_.get());
    if (!connection) {
      // A launch that went before it was taken; anything else waits for the next wake.
      if (connection.error() == std::errc::connection_aborted) continue;
      return;
    }
    auto peer = sys::peer_credentials(connection->get());
    if (!peer || peer->uid != ::geteuid()) continue;
    if (launched_) launched_();
    // A fresh connection takes one byte at once; a launcher already gone does not matter.
    const std::byte answer[] = {shown};
    (void)sys::send_bytes(connection->get(), answer);
  }
}

}  // namespace quorvel::shell

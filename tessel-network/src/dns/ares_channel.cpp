#include "ares_channel.hpp"

#include <sys/time.h>

#include <chrono>

#include "quorvel/rt/task.hpp"

namespace tessel_network::dns {

// One socket c-ares asked us to watch. c-ares owns the descriptor: it is released from
// Asio, never closed by it, and before c-ares closes it (the state callback says so first).
struct AresChannel::Watch {
  explicit Watch(const Strand& strand) : descriptor(strand) {}
  asio::posix::stream_descriptor descriptor;
  bool want_read = false;
  bool want_write = false;
  bool reading = false;
  bool writing = false;
};

std::expected<std::shared_ptr<AresChannel>, int> AresChannel::open(
    const asio::any_io_executor& executor, const Settings& settings) {
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) return std::unexpected(library);

  std::unique_ptr<AresChannel> channel(new AresChannel(asio::make_strand(executor)));
  ares_options options{};
  options.sock_state_cb = &AresChannel::on_socket_state;
  options.sock_state_cb_data = channel.get();
  // c-ares only reads the path during the call.
  options.resolvconf_path = const_cast<char*>(settings.resolv_conf.c_str());
  // Our own, not the file's: the retries must fit the lookup's time limit, and c-ares 1.18
  // leaves a file's "options" line unread here.
  options.timeout = static_cast<int>(settings.attempt_timeout.count());
  options.tries = settings.attempts;
  const int status = ares_init_options(
      &channel->channel_, &options,
      ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) {
    channel->channel_ = nullptr;
    return std::unexpected(status);
  }
  std::shared_ptr<AresChannel> shared(std::move(channel));
  shared->self_ = shared;
  return shared;
}

AresChannel::~AresChannel() {
  timer_.cancel();
  // Answers every query still in flight with ARES_EDESTRUCTION and reports each socket
  // closed before closing it.
  if (channel_) ares_destroy(channel_);
  for (auto& [fd, watch] : watches_) watch->descriptor.release();
}

void AresChannel::query(const std::string& name, int type, std::shared_ptr<PendingQuery> pending) {
  // Freed by on_answer, which c-ares calls exactly once per query.
  auto* arg = new std::shared_ptr<PendingQuery>(std::move(pending));
  ares_query(channel_, name.c_str(), 1 /* class IN */, type, &AresChannel::on_answer, arg);
  schedule_timeout();
}

void AresChannel::on_answer(void* arg, int status, int, unsigned char* message, int length) {
  std::unique_ptr<std::shared_ptr<PendingQuery>> pending(
      static_cast<std::shared_ptr<PendingQuery>*>(arg));
  RawAnswer answer{status, {}};
  if (message && length > 0) answer.message.assign(message, message + length);
  (*pending)->deliver(std::move(answer));
}

void AresChannel::on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
  // `data` is the channel: c-ares calls this only from inside calls the channel makes.
  static_cast<AresChannel*>(data)->socket_state(fd, readable != 0, writable != 0);
}

void AresChannel::socket_state(ares_socket_t fd, bool readable, bool writable) {
  auto found = watches_.find(fd);
  if (!readable && !writable) {
    if (found != watches_.end()) {
      // Cancels its waits; their handlers find the watch gone.
      found->second->descriptor.release();
      watches_.erase(found);
    }
    return;
  }
  if (found == watches_.end()) {
    auto watch = std::make_shared<Watch>(strand_);
    asio::error_code ec;
    watch->descriptor.assign(fd, ec);
    // Unwatched, the query still ends: the timer runs c-ares' retries and time limits.
    if (ec) return;
    found = watches_.emplace(fd, std::move(watch)).first;
  }
  found->second->want_read = readable;
  found->second->want_write = writable;
  arm(found->second);
}

void AresChannel::arm(const std::shared_ptr<Watch>& watch) {
  using asio::posix::descriptor_base;
  auto ready = [weak = self_, watch](descriptor_base::wait_type wait) {
    const bool for_read = wait == descriptor_base::wait_read;
    return [weak, watch, for_read](const asio::error_code& ec) {
      (for_read ? watch->reading : watch->writing) = false;
      auto self = weak.lock();
      if (ec || !self) return;
      const ares_socket_t fd = watch->descriptor.native_handle();
      auto current = self->watches_.find(fd);
      if (current == self->watches_.end() || current->second != watch) return;
      self->process(for_read ? fd : ARES_SOCKET_BAD, for_read ? ARES_SOCKET_BAD : fd);
      current = self->watches_.find(fd);
      if (current != self->watches_.end() && current->second == watch) self->arm(watch);
    };
  };
  if (watch->want_read && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(descriptor_base::wait_read, ready(descriptor_base::wait_read));
  }
  if (watch->want_write && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(descriptor_base::wait_write, ready(descriptor_base::wait_write));
  }
}

void AresChannel::process(ares_socket_t read_fd, ares_socket_t write_fd) {
  ares_process_fd(channel_, read_fd, write_fd);
  schedule_timeout();
}

void AresChannel::schedule_timeout() {
  timeval wait{};
  if (!ares_timeout(channel_, nullptr, &wait)) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
  timer_.async_wait([weak = self_](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    // Neither socket: c-ares handles the queries whose time ran out.
    self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

}  // namespace tessel_network::dns

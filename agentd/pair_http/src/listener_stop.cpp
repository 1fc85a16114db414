#include "agentd/pair_http/listener_stop.hpp"

namespace agentd::pair_http {

void ListenerStop::request() {
  if (requested_.exchange(true)) return;
  requested_changed_.notify_all();
}

quorvel::rt::Task<> ListenerStop::wait_requested() {
  for (;;) {
    const auto seen = requested_changed_.generation();
    if (requested()) co_return;
    if (co_await requested_changed_.wait_changed(seen)) co_return;  // cancelled
  }
}

quorvel::rt::Task<> ListenerStop::stop() {
  request();
  for (;;) {
    const auto seen = running_changed_.generation();
    if (running() == 0) co_return;
    if (co_await running_changed_.wait_changed(seen)) co_return;  // cancelled
  }
}

ListenerStop::Running::Running(std::shared_ptr<ListenerStop> stop) : stop_(std::move(stop)) {
  stop_->running_.fetch_add(1);
}

ListenerStop::Running::~Running() {
  stop_->running_.fetch_sub(1);
  stop_->running_changed_.notify_all();
}

}  // namespace agentd::pair_http

#include "quorvel/rt/reactors.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvel::rt {

namespace {

struct Reactor {
  // One thread runs it: the scheduler keeps a handler posted from that thread on it.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  unsigned keys = 0;  // live placements' keys, under Shared::mutex
};

}  // namespace

struct Reactors::Shared {
  asio::any_io_executor fallback;
  std::vector<std::unique_ptr<Reactor>> reactors;
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<Placement::Entry>> by_key;
  // Reactor threads whose run has not returned yet, under `mutex`; `ran_out` tells each return.
  unsigned running = 0;
  std::condition_variable ran_out;
};

struct Placement::Entry {
  asio::any_io_executor executor;
  // Set for a key placed on one of a set's reactors.
  std::shared_ptr<Reactors::Shared> shared;
  Reactor* reactor = nullptr;
  std::string key;

  ~Entry() {
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    --reactor->keys;
    // A placement made after this one's last copy went may hold the key already.
    auto it = shared->by_key.find(key);
    if (it != shared->by_key.end() && it->second.expired()) shared->by_key.erase(it);
  }
};

Placement::Placement(asio::any_io_executor executor) : entry_(std::make_shared<Entry>()) {
  entry_->executor = asio::make_strand(std::move(executor));
}

const asio::any_io_executor& Placement::executor() const {
  return entry_->executor;
}

Reactors::Reactors(unsigned threads, asio::any_io_executor fallback)
    : shared_(std::make_shared<Shared>()) {
  shared_->fallback = std::move(fallback);
  shared_->running = threads;
  for (unsigned i = 0; i < threads; ++i) {
    auto& reactor = *shared_->reactors.emplace_back(std::make_unique<Reactor>());
    // The shared state outlives the thread: the destructor joins it before `shared_` goes.
    reactor.thread = std::thread([&io = reactor.io, &shared = *shared_] {
      io.run();
      {
        std::lock_guard lock(shared.mutex);
        --shared.running;
      }
      shared.ran_out.notify_all();
    });
  }
}

Reactors::~Reactors() {
  stop();
}

Placement Reactors::place(const std::string& key) {
  if (shared_->reactors.empty()) return Placement(shared_->fallback);
  std::lock_guard lock(shared_->mutex);
  auto& known = shared_->by_key[key];
  if (auto entry = known.lock()) return Placement(std::move(entry));
  Reactor* least = shared_->reactors.front().get();
  for (auto& reactor : shared_->reactors) {
    if (reactor->keys < least->keys) least = reactor.get();
  }
  ++least->keys;
  auto entry = std::make_shared<Placement::Entry>();
  entry->executor = least->io.get_executor();
  entry->shared = shared_;
  entry->reactor = least;
  entry->key = key;
  known = entry;
  return Placement(std::move(entry));
}

unsigned Reactors::size() const {
  return static_cast<unsigned>(shared_->reactors.size());
}

bool Reactors::drain_until(std::chrono::steady_clock::time_point deadline) {
  for (auto& reactor : shared_->reactors) reactor->work.reset();
  std::unique_lock lock(shared_->mutex);
  return shared_->ran_out.wait_until(lock, deadline, [&] { return shared_->running == 0; });
}

void Reactors::stop() {
  for (auto& reactor : shared_->reactors) {
    reactor->work.reset();
    reactor->io.stop();
  }
  for (auto& reactor : shared_->reactors) {
    if (reactor->thread.joinable()) reactor->thread.join();
  }
}

}  // namespace quorvel::rt

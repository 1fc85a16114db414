#pragma once
// How many agent-history reads each device may have running at once. A read holds the
// lines it parses and the messages its answer may still take; without a bound per device,
// one device asking for many threads at once holds as many of them in memory together.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorvel/rt/task.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace agentd {

inline constexpr std::size_t kHistoryReadsPerDevice = 2;

class HistoryReads {
 public:
  struct Device;

  // One running read of a device; the next waiting read of that device starts when it is
  // destroyed. Must not outlive the HistoryReads it came from.
  class Slot {
   public:
    Slot(HistoryReads& owner, std::shared_ptr<Device> device)
        : owner_(&owner), device_(std::move(device)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    void release();

    HistoryReads* owner_;
    std::shared_ptr<Device> device_;
  };

  HistoryReads() = default;
  HistoryReads(const HistoryReads&) = delete;
  HistoryReads& operator=(const HistoryReads&) = delete;

  // Waits until `device_id` has fewer than kHistoryReadsPerDevice reads running, in
  // arrival order. Empty when the wait was cancelled.
  quorvel::rt::Task<std::optional<Slot>> start(const std::string& device_id);

  // The reads of `device_id` waiting for a slot now; for tests. Any thread.
  std::size_t waiting(const std::string& device_id) const;

 private:
  void give_back(const std::shared_ptr<Device>& device);
  // Called with mutex_ held.
  void forget_if_unused(const std::shared_ptr<Device>& device);

  mutable std::mutex mutex_;  // guards every Device and the map
  std::map<std::string, std::shared_ptr<Device>> devices_;
};

struct HistoryReads::Device {
  std::string id;
  std::size_t running = 0;
  std::size_t users = 0;  // reads running or waiting
  quorvel::rt::WaitList waiters;
};

}  // namespace agentd

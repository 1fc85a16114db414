#include "pending.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::relay_server {

namespace {

std::array<std::uint8_t, 16> source_of(const asio::ip::address& address) {
  std::array<std::uint8_t, 16> source{};
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    const auto bytes = address.to_v6().to_bytes();
    std::copy_n(bytes.begin(), 8, source.begin());  // its /64
    return source;
  }
  const auto v4 = address.is_v4() ? address.to_v4()
                                  : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  const auto bytes = v4.to_bytes();
  source[8] = 0xff;  // apart from every /64
  std::copy(bytes.begin(), bytes.end(), source.begin() + 12);
  return source;
}

}  // namespace

PendingConnections::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), source_(other.source_) {}

PendingConnections::Slot& PendingConnections::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    source_ = other.source_;
  }
  return *this;
}

PendingConnections::Slot::~Slot() {
  release();
}

void PendingConnections::Slot::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back(source_);
}

PendingConnections::Slot PendingConnections::take(const asio::ip::address& address) {
  const auto source = source_of(address);
  std::lock_guard lock(mutex_);
  if (taken_ >= total_) return {};
  auto& count = by_source_[source];
  if (count >= per_source_) return {};
  ++count;
  ++taken_;
  return Slot(this, source);
}

std::size_t PendingConnections::size() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void PendingConnections::give_back(const Slot::Source& source) {
  std::lock_guard lock(mutex_);
  --taken_;
  const auto found = by_source_.find(source);
  if (--found->second == 0) by_source_.erase(found);
}

}  // namespace quorvel::relay_server

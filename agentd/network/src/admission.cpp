/*
 * Decides who may hold a connection place. A connection enters through admit() as a handshake, is
 * judged by established() once its device is known, and leaves when its Place is released. Entries
 * marked `over` do not count towards the connection limit. One mutex guards all entries.
 */
#include "agentd/network/admission.hpp"

namespace agentd::network {

Admission::Place& Admission::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
  }
  return *this;
}

Admission::Place::~Place() {
  release();
}

void Admission::Place::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    // Erase under the lock, but drop the owner only after unlocking: this may be its last
    // reference, and the mutex goes with it.
    owner_->entries_.erase(id_);
  }
  owner_.reset();
}

// The caller must hold the mutex.
std::size_t Admission::count_locked(const std::function<bool(const Entry&)>& which) const {
  std::size_t count = 0;
  for (const auto& [id, entry] : entries_) {
    if (which(entry)) ++count;
  }
  return count;
}

std::expected<Admission::Place, Admission::Refusal> Admission::admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto handshaking_here = count_locked([&](const Entry& entry) {
    return entry.state == State::handshaking && entry.address == address;
  });
  if (handshaking_here >= kMaxHandshakesPerAddress) return std::unexpected(Refusal::address_busy);
  bool over = false;
  if (count_locked([](const Entry& entry) { return !entry.over; }) >= kMaxConnections) {
    // Full. Each contested handshake may need one unregistered connection to end.
    const auto contested = count_locked(
        [](const Entry& entry) { return entry.over && entry.state == State::handshaking; });
    const auto endable = count_locked(
        [](const Entry& entry) { return !entry.over && entry.state == State::unregistered; });
    // For example, with two contested handshakes and two endable connections a third is refused,
    // since the first two may need both.
    if (contested >= kMaxContestedHandshakes || contested >= endable) {
      return std::unexpected(Refusal::full);
    }
    over = true;
  }
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{address, {}, State::handshaking, over, {}});
  return Place(shared_from_this(), id);
}

Admission::Verdict Admission::Place::established(const std::string& device_id, Standing standing,
                                                 std::function<void()> end) {
  if (!owner_) return Verdict::over_share;
  std::function<void()> make_room;
  {
    std::lock_guard lock(owner_->mutex_);
    auto& entries = owner_->entries_;
    auto self = entries.find(id_);
    if (self == entries.end()) return Verdict::over_share;
    Entry& entry = self->second;
    entry.device_id = device_id;
    if (standing == Standing::paired) {
      entry.state = State::registered;
      if (entry.over) {
        // The oldest unregistered connection gives its place to this one.
        for (auto& [id, other] : entries) {
          if (other.over || other.state != State::unregistered) continue;
          // The connection told to end stops counting at once, though its entry stays until its
          // own Place is released. Being `over`, it cannot be picked twice.
          other.over = true;
          make_room = std::move(other.end);
          entry.over = false;
          break;
        }
      }
    } else {
      const auto unregistered = [&](const auto& same) {
        return owner_->count_locked([&](const Entry& other) {
          return !other.over && other.state == State::unregistered && same(other);
        });
      };
      // This connection is still marked handshaking, so the counts cover only the others: reaching
      // a limit already means there is no room for one more. The last test keeps kPairedReserve
      // places out of reach of unpaired devices.
      const bool beyond_share =
          entry.over ||
          unregistered([&](const Entry& other) { return other.device_id == device_id; }) >=
              kMaxUnregisteredPerDevice ||
          unregistered([&](const Entry& other) { return other.address == entry.address; }) >=
              kMaxUnregisteredPerAddress ||
          unregistered([](const Entry&) { return true; }) >= kMaxConnections - kPairedReserve;
      if (beyond_share) {
        entry.state = State::unregistered;
        entry.over = true;  // leaving: never counted against the others
        return Verdict::over_share;
      }
      entry.state = State::unregistered;
      entry.end = std::move(end);
    }
  }
  // Called after unlocking, so that ending another connection does not run under the admission
  // lock.
  if (make_room) make_room();
  return Verdict::serve;
}

void Admission::Place::registered() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  auto self = owner_->entries_.find(id_);
  if (self == owner_->entries_.end() || self->second.state == State::registered) return;
  self->second.state = State::registered;
  // A registered connection no longer gives way to others, so its callback and whatever that holds
  // are let go.
  self->second.end = nullptr;
}

std::size_t Admission::handshakes() const {
  std::lock_guard lock(mutex_);
  return count_locked([](const Entry& entry) { return entry.state == State::handshaking; });
}

std::size_t Admission::held() const {
  std::lock_guard lock(mutex_);
  // Counts `over` entries too, so it can exceed kMaxConnections.
  return entries_.size();
}

}  // namespace agentd::network

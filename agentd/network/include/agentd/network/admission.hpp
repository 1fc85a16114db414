#pragma once
// Who holds the host's connection places. A place is taken before the handshake, when only
// the source address is known. Once the handshake has named the device, a device that is
// not paired (a stranger, or one that is pairing) is held to a small share per key and per
// address, and all of them together to less than the whole, so that they can never lock a
// paired device out. When every place is taken and some are held by unregistered
// connections, a newcomer still gets its handshake: a paired device then ends the oldest
// unregistered connection and takes its place, and anyone else is ended at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace agentd::network {

inline constexpr std::size_t kMaxConnections = 32;
// Places that no unregistered connection may take.
inline constexpr std::size_t kPairedReserve = 8;
inline constexpr std::size_t kMaxUnregisteredPerDevice = 2;
inline constexpr std::size_t kMaxUnregisteredPerAddress = 4;
inline constexpr std::size_t kMaxHandshakesPerAddress = 4;
// Handshakes let in beyond kMaxConnections, each to take the place of an unregistered
// connection if its device turns out to be paired.
inline constexpr std::size_t kMaxContestedHandshakes = 4;

enum class Standing { paired, unpaired };

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  enum class Refusal {
    full,          // every place is taken, none by a connection a paired device may end
    address_busy,  // kMaxHandshakesPerAddress handshakes from the address are under way
  };
  enum class Verdict {
    serve,
    over_share,  // an unpaired device beyond its share, or with no place to take: end it
  };

  // One connection's place, from before its handshake to the end of its task; given back
  // when destroyed. Any thread.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    ~Place();

    // The handshake named `device_id`. `end` ends this connection when a paired device
    // needs its place; it is called without any lock held, at most once, from any thread.
    Verdict established(const std::string& device_id, Standing standing, std::function<void()> end);
    // The device of this unregistered connection has been paired meanwhile.
    void registered();

   private:
    friend class Admission;
    Place(std::shared_ptr<Admission> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    void release();
    std::shared_ptr<Admission> owner_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<Admission> create() { return std::shared_ptr<Admission>(new Admission()); }

  // A place for a connection from `address` (its IP, without the port), or why not.
  std::expected<Place, Refusal> admit(const std::string& address);
  // Handshakes under way now.
  std::size_t handshakes() const;
  // Places held now, contested handshakes and leaving connections included.
  std::size_t held() const;

 private:
  Admission() = default;
  enum class State { handshaking, unregistered, registered };
  struct Entry {
    std::string address;
    std::string device_id;
    State state = State::handshaking;
    // Beyond kMaxConnections: a contested handshake, or a connection that was ended to
    // make room and is on its way out.
    bool over = false;
    std::function<void()> end;
  };

  std::size_t count_locked(const std::function<bool(const Entry&)>& which) const;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // in admission order: the oldest first
  std::uint64_t next_id_ = 1;
};

}  // namespace agentd::network

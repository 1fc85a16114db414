#include "packet_batch.hpp"

#include <cstring>
#include <span>
#include <vector>

#include "core.hpp"

namespace quorvel::peer::detail {

PacketBatch::PacketBatch(EndpointCore& core, ConnectionState& c) : core_(core), c_(c) {
  ngtcp2_path_storage_zero(&path_);
}

std::uint8_t* PacketBatch::next() {
  return core_.tx_buffer.data() + used_;
}

bool PacketBatch::flush() {
  bool ok = used_ == 0 ||
            core_.send_locked(c_, address_of(path_.path.local), address_of(path_.path.remote),
                              std::span(core_.tx_buffer.data(), used_), segment_);
  used_ = 0;
  count_ = 0;
  return ok;
}

bool PacketBatch::add(std::size_t size, const ngtcp2_path& path) {
  const bool same_path = count_ == 0 || ngtcp2_path_eq(&path_.path, &path);
  if (count_ > 0 && (size > segment_ || !same_path)) {
    // A longer packet cannot join a batch of shorter segments, nor a packet for another
    // path a batch for this one: send the batch first.
    auto& buffer = core_.tx_buffer;
    std::vector<std::uint8_t> packet(buffer.begin() + static_cast<std::ptrdiff_t>(used_),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(used_ + size));
    if (!flush()) {
      // ngtcp2 counts this packet as sent: it waits behind the batch the socket refused.
      c_.tx_pending.push_back(
          PendingSend{std::move(packet), size, address_of(path.local), address_of(path.remote)});
      return false;
    }
    std::memcpy(buffer.data(), packet.data(), size);
  }
  if (count_ == 0) {
    segment_ = size;
    ngtcp2_path_copy(&path_.path, &path);
  }
  used_ += size;
  ++count_;
  if (size < segment_ || count_ == max_batch_packets) return flush();
  return true;
}

}  // namespace quorvel::peer::detail

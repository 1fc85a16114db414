#pragma once
// Packets of one connection gathered for one send: one path and one segment size, so the
// kernel splits the batch (GSO) into the packets ngtcp2 wrote. Lives inside one write
// under the endpoint lock.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::peer::detail {

struct EndpointCore;
struct ConnectionState;

class PacketBatch {
 public:
  PacketBatch(EndpointCore& core, ConnectionState& c);
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  // Where ngtcp2 writes the next packet: behind the packets gathered so far.
  std::uint8_t* next();
  // Takes the `size` bytes ngtcp2 just wrote at next() for `path`. A packet that cannot
  // join the batch sends the batch first; a short one or a full batch sends it at once.
  // False when a send would block: the batch's rest and this packet then wait, in order, in
  // the connection's pending sends.
  bool add(std::size_t size, const ngtcp2_path& path);
  // Sends what is gathered; false when the send would block.
  bool flush();

 private:
  EndpointCore& core_;
  ConnectionState& c_;
  std::size_t used_ = 0;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
  ngtcp2_path_storage path_;
};

}  // namespace quorvel::peer::detail

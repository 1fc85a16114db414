#pragma once
// What the registry and the routing know of a registered client: where its frames go and
// how it is ended. The relay's connections are participants; a test stands in for one
// with a participant of its own.

#include <string>

#include "quorvel/relay/frame.hpp"

namespace quorvel::relay_server {

class Participant {
 public:
  virtual ~Participant() = default;
  // Queues a frame for this client; false when it was dropped (its queue is full, or it is
  // closing). Safe from any thread; never waits.
  virtual bool deliver(relay::Bytes frame) = 0;
  // Ends the client's connection. Safe from any thread; never waits.
  virtual void close(std::string reason) = 0;
};

}  // namespace quorvel::relay_server

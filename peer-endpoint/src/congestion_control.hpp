// The congestion controller a connection starts with, by the kind of path it runs on.

#pragma once

#include <ngtcp2/ngtcp2.h>

namespace quorvel::peer::detail {

// Whether a connection's packets go straight over UDP or through a relay. A connection
// keeps the socket it began on, and so its kind of path, for its whole life: packets of it
// that arrive on another socket are not its.
enum class PathKind { direct, relayed };

ngtcp2_cc_algo congestion_control_for(PathKind path_kind);

}  // namespace quorvel::peer::detail

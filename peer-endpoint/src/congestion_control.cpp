// The congestion controller for each kind of path.

#include "congestion_control.hpp"

namespace quorvel::peer::detail {

ngtcp2_cc_algo congestion_control_for(PathKind path_kind) {
  // Direct paths use CUBIC, as the kernel's TCP does by default. BBR caps the data in
  // flight at twice the bandwidth times the shortest round trip it has seen; on a fast
  // path that round trip is far shorter than the moments a busy receiver waits to be
  // scheduled, so the sender sat waiting for acknowledgements while both ends idled (half
  // the stream rate on loopback).
  //
  // A relayed path is TCP and TLS underneath, with a thread hand-off at each end, so its
  // acknowledgements arrive in bunches and its smoothed round trip runs several times its
  // shortest one. CUBIC here stops growing its window in slow start at a small multiple
  // of the delivery rate times that shortest round trip, which holds a relayed stream well
  // below half the direct one. BBR v2 adds the measured acknowledgement bunching to its
  // bound and keeps more in flight there.
  return path_kind == PathKind::relayed ? NGTCP2_CC_ALGO_BBR2 : NGTCP2_CC_ALGO_CUBIC;
}

}  // namespace quorvel::peer::detail

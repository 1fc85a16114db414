#pragma once
// One device's attachment to one agent process: reads its output in order (by chunk
// sequence number or by per-stream byte offsets) and writes its input under the
// process's input lease.
//
// next() and the writes may run concurrently (a reader task and an input task). The
// session must outlive every call in progress on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agentd/process/managed.hpp"
#include "agentd/store/device_permissions.hpp"
#include "agentd/types/error.hpp"
#include "quorvel/rt/task.hpp"

namespace agentd::process {

inline constexpr std::size_t kMaxInputWrite = 65536;
inline constexpr std::size_t kMaxInputRecord = 2097152;
inline constexpr std::size_t kMaxLeaseBytes = 128;

struct OutputEvent {
  std::string stream;  // "stdout" or "stderr"
  // Decimal stream offset of the first byte (a loss notice: where delivery resumes).
  std::string offset;
  std::string data;  // empty for a loss notice
  bool gap = false;  // output was skipped before this event
  bool operator==(const OutputEvent&) const = default;
};

class IoSession {
 public:
  // Made by ProcessManager::attach_options.
  IoSession(std::string peer, std::string lease, std::shared_ptr<Managed> managed,
            std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint);
  IoSession(IoSession&& other) noexcept;
  IoSession& operator=(IoSession&&) = delete;
  IoSession(const IoSession&) = delete;
  // Releases the lease if this session still holds it.
  ~IoSession();

  // The next output event, or nullopt at the end of output (both pipes closed, the
  // process finished, nothing left to deliver). A call abandoned while it waits (its
  // caller cancelled it) changes nothing: the next call delivers the same event.
  quorvel::rt::Task<types::Result<std::optional<OutputEvent>>> next();

  // Unframed input of at most kMaxInputWrite bytes.
  quorvel::rt::Task<types::Result<>> write(std::string bytes);
  // One newline-ended record of at most kMaxInputRecord bytes.
  quorvel::rt::Task<types::Result<>> write_record(std::string bytes);
  // Queues the bytes for the input writer and waits for its answer.
  quorvel::rt::Task<types::Result<>> write_bounded(std::string bytes, std::size_t limit);

  // The device's permissions as Store::authorize checks them, through a cache that every
  // grant and revocation through the store invalidates: cheap enough for every chunk.
  types::Result<> authorize(std::span<const std::string_view> required);

  types::Result<> check_lease() const;
  const std::string& lease() const { return lease_; }
  bool offset_mode() const { return checkpoint_.has_value(); }
  // How many input writes of this process the input writer has taken up.
  std::size_t input_writes_taken_ForTest() const { return managed_->input.taken_ForTest(); }

 private:
  std::optional<OutputEvent> take_locked(Ring& ring);  // under output_mutex

  std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint_;  // (stdout, stderr)
  std::string peer_;
  std::string lease_;
  std::shared_ptr<Managed> managed_;                       // null once moved from
  std::unique_ptr<store::DevicePermissions> permissions_;  // null once moved from
  std::uint64_t next_seq_ = 1;
  // Offset mode: every chunk before this sequence number lies behind its stream's cursor
  // (cursors only grow), so the search for the next one starts here.
  std::uint64_t scan_from_seq_ = 0;
};

}  // namespace agentd::process

/*
 * Implements an in-memory duplex stream as two bounded byte queues, one for each direction, shared
 * by both ends. Readers and writers check a queue under its mutex and, if they can't proceed, wait
 * on its change signal and check again. Whatever alters a queue or its flags notifies after
 * releasing the lock, which wakes the other side.
 */
#include "wyr_protocol/memory_stream.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "quorvel/rt/wait_list.hpp"

namespace wyr_protocol {

// One direction of the duplex. The mutex guards `bytes`, `finished` and `reset`; `bytes` never
// grows past `capacity`.
struct MemoryStream::Pipe {
  explicit Pipe(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<char> bytes;
  bool finished = false;
  bool reset = false;
  quorvel::rt::Notify changed;
};

namespace {

quorvel::rt::Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

quorvel::rt::Task<MemoryStream::Completion> MemoryStream::read_some(asio::mutable_buffer buffer) {
  // This copy keeps the pipe alive while the coroutine is suspended.
  auto pipe = incoming_;
  for (;;) {
    // Taken before the state is checked, so a change that comes between the check and the wait
    // still counts as newer than `seen`.
    const auto seen = pipe->changed.generation();
    {
      std::unique_lock lock(pipe->mutex);
      // Looked at before the flags, so bytes already buffered are delivered before a reset or an
      // end is reported.
      if (!pipe->bytes.empty()) {
        const std::size_t count = std::min(buffer.size(), pipe->bytes.size());
        std::copy_n(pipe->bytes.begin(), count, static_cast<char*>(buffer.data()));
        pipe->bytes.erase(pipe->bytes.begin(), pipe->bytes.begin() + count);
        lock.unlock();
        pipe->changed.notify_all();
        co_return Completion{std::error_code{}, count};
      }
      if (pipe->reset) co_return Completion{asio::error::connection_reset, 0};
      if (pipe->finished) co_return Completion{asio::error::eof, 0};
    }
    // The lock is released and no byte has moved by this point, so giving up here loses nothing.
    if (co_await cancelled()) co_return Completion{asio::error::operation_aborted, 0};
    if (auto ec = co_await pipe->changed.wait_changed(seen)) co_return Completion{ec, 0};
  }
}

MemoryStream::Completion MemoryStream::try_write_some(asio::const_buffer buffer) {
  auto& pipe = *outgoing_;
  std::unique_lock lock(pipe.mutex);
  if (pipe.reset) return Completion{asio::error::connection_reset, 0};
  if (pipe.finished) return Completion{asio::error::broken_pipe, 0};
  // With a capacity of 7 and 5 bytes queued, a 10-byte buffer gets 2 bytes in.
  const std::size_t count = std::min(pipe.capacity - pipe.bytes.size(), buffer.size());
  if (count == 0) return Completion{std::error_code{}, 0};
  const char* data = static_cast<const char*>(buffer.data());
  pipe.bytes.insert(pipe.bytes.end(), data, data + count);
  lock.unlock();
  pipe.changed.notify_all();
  return Completion{std::error_code{}, count};
}

quorvel::rt::Task<MemoryStream::Completion> MemoryStream::write_some(asio::const_buffer buffer) {
  auto pipe = outgoing_;
  for (;;) {
    const auto seen = pipe->changed.generation();
    auto [ec, count] = try_write_some(buffer);
    // A count of 0 without an error means the pipe is full, except for an empty buffer, which must
    // return at once because no amount of room would ever give it a count above 0.
    if (ec || count > 0 || buffer.size() == 0) co_return Completion{ec, count};
    if (co_await cancelled()) co_return Completion{asio::error::operation_aborted, 0};
    if (auto ec = co_await pipe->changed.wait_changed(seen)) co_return Completion{ec, 0};
  }
}

// Taking `bytes` by value keeps the data in the coroutine while write_some waits for room.
quorvel::rt::Task<std::error_code> MemoryStream::write_all(std::string bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto [ec, count] =
        co_await write_some(asio::buffer(bytes.data() + written, bytes.size() - written));
    if (ec) co_return ec;
    written += count;
  }
  co_return std::error_code{};
}

void MemoryStream::finish() {
  {
    std::lock_guard lock(outgoing_->mutex);
    outgoing_->finished = true;
  }
  outgoing_->changed.notify_all();
}

void MemoryStream::reset() {
  // Both ends share these two pipes, so marking them here also fails the peer's reads and writes.
  for (auto* pipe : {incoming_.get(), outgoing_.get()}) {
    {
      std::lock_guard lock(pipe->mutex);
      pipe->reset = true;
    }
    pipe->changed.notify_all();
  }
}

std::size_t MemoryStream::unread_by_peer() const {
  std::lock_guard lock(outgoing_->mutex);
  return outgoing_->bytes.size();
}

std::pair<MemoryStream, MemoryStream> make_memory_duplex(std::size_t capacity) {
  auto a_to_b = std::make_shared<MemoryStream::Pipe>(capacity);
  auto b_to_a = std::make_shared<MemoryStream::Pipe>(capacity);
  // The pipes are crossed: what one end writes into is what the other reads from.
  return {MemoryStream(b_to_a, a_to_b), MemoryStream(a_to_b, b_to_a)};
}

}  // namespace wyr_protocol

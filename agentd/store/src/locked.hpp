#pragma once
// The connection lock as the store's operations hold it.

#include <exception>
#include <mutex>
#include <utility>

#include "agentd/store/store.hpp"
#include "sqlite.hpp"

namespace agentd::store {

class Store::Locked {
 public:
  Locked(std::unique_lock<std::mutex> lock, bool& poisoned, sqlite::StatementCache& statements)
      : lock_(std::move(lock)), poisoned_(&poisoned), statements_(&statements) {}
  Locked(Locked&& other) noexcept = default;
  Locked& operator=(Locked&&) = delete;

  // An exception leaving the holder's scope means the operation stopped half way, maybe
  // inside a transaction: disable the store rather than trust the connection again.
  ~Locked() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
  }

  sqlite3* db() const { return statements_->db(); }
  sqlite::StatementCache& statements() const { return *statements_; }
  // Lets go of the connection early, before the operation decodes what it read. Every
  // statement of the connection must be finalized or reset first: the connection has no
  // mutex of its own.
  void release() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  bool* poisoned_;
  sqlite::StatementCache* statements_;
  int exceptions_ = std::uncaught_exceptions();
};

// Every public operation runs its body through this, so that no exception leaves the
// store; an exception thrown while the connection was held has disabled it on the way.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(types::storage_error());
  }
}

}  // namespace agentd::store

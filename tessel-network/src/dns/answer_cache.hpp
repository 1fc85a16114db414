#pragma once
// The DNS client's own small cache (c-ares 1.18 keeps none): each answer is served until
// its TTL runs out on the injected clock. Thread-safe.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "quorvel/rt/clock.hpp"
#include "tessel_network/dns/dns_client.hpp"

namespace tessel_network::dns {

enum class RecordKind { ipv4, ipv6, txt };

class AnswerCache {
 public:
  using Records = std::variant<std::vector<asio::ip::address_v4>, std::vector<asio::ip::address_v6>,
                               std::vector<TxtRecord>>;

  // `clock` must outlive the cache. At most `capacity` answers are kept.
  AnswerCache(quorvel::rt::Clock& clock, std::size_t capacity)
      : clock_(clock), capacity_(capacity) {}

  // Names compare without regard to ASCII case or one final dot.
  std::optional<Records> find(RecordKind kind, std::string_view name);
  // A zero lifetime keeps nothing. When full, the answer closest to its end makes room.
  void store(RecordKind kind, std::string_view name, Records records,
             std::chrono::seconds lifetime);
  void clear();
  std::size_t size() const;

 private:
  using Key = std::pair<RecordKind, std::string>;
  struct Entry {
    Records records;
    quorvel::rt::Clock::time_point expires;
  };
  static Key key_of(RecordKind kind, std::string_view name);
  void drop_expired_locked(quorvel::rt::Clock::time_point now);

  quorvel::rt::Clock& clock_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

}  // namespace tessel_network::dns

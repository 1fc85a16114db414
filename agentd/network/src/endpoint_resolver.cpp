/*
 * Adapts the tessel_network platform resolver to the Resolver interface that a quorvel peer
 * endpoint takes. Each lookup hands the host on, awaits the answer and passes the value through,
 * or reduces a DnsError to a ResolveError that keeps just its message. endpoint_resolver()
 * assembles the adapter and makes sure the platform resolver is given a non-null fallback client.
 */
#include "agentd/network/endpoint_resolver.hpp"

#include "tessel_network/dns/dns_resolver.hpp"

namespace agentd::network {
namespace {

using tessel_network::dns::DnsError;
using tessel_network::dns::DnsResult;
using tessel_network::dns::TxtRecord;

// Takes the place of an absent fallback client. Its lookups fail at once with no_client() as an
// ordinary error value, so callers need no null check.
class NoDnsClient final : public tessel_network::dns::DnsClient {
 public:
  quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string) override {
    co_return std::unexpected(DnsError::no_client());
  }
  quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string) override {
    co_return std::unexpected(DnsError::no_client());
  }
  quorvel::rt::Task<DnsResult<std::vector<TxtRecord>>> lookup_txt(std::string) override {
    co_return std::unexpected(DnsError::no_client());
  }
  void clear_cache() override {}
  void reset() override {}
};

// Works where both sides share the value type T, which is moved through untouched. Of a failed
// lookup just the message survives.
template <class T>
quorvel::peer::ResolveResult<T> converted(DnsResult<T> result) {
  if (!result) return std::unexpected(quorvel::peer::ResolveError{result.error().message});
  return std::move(*result);
}

class EndpointResolver final : public quorvel::peer::Resolver {
 public:
  explicit EndpointResolver(tessel_network::dns::platform::PlatformResolver platform)
      : platform_(std::move(platform)) {}

  std::string debug_text() const override { return platform_.debug_text(); }

  quorvel::rt::Task<quorvel::peer::ResolveResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string host) override {
    auto looking = platform_.lookup_ipv4(std::move(host));
    auto found = co_await std::move(looking);
    co_return converted(std::move(found));
  }
  quorvel::rt::Task<quorvel::peer::ResolveResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string host) override {
    auto looking = platform_.lookup_ipv6(std::move(host));
    auto found = co_await std::move(looking);
    co_return converted(std::move(found));
  }
  // A TXT record's character strings are one text, joined without separators.
  quorvel::rt::Task<quorvel::peer::ResolveResult<std::vector<std::string>>> lookup_txt(
      std::string host) override {
    auto looking = platform_.lookup_txt(std::move(host));
    auto found = co_await std::move(looking);
    // converted() does not fit here, because the value changes type from TxtRecord to string.
    if (!found) co_return std::unexpected(quorvel::peer::ResolveError{found.error().message});
    std::vector<std::string> texts;
    // Gives one text per record, in the order found: strings "ab" and "cd" become "abcd", and a
    // record without strings becomes an empty text.
    for (const auto& record : *found) {
      std::string text;
      for (const auto& part : record.strings) text += part;
      texts.push_back(std::move(text));
    }
    co_return texts;
  }
  void clear_cache() override { platform_.clear_cache(); }
  // Wraps what platform_.reset() returns in a new adapter, so the caller has to go on with the
  // returned pointer to use it.
  std::shared_ptr<quorvel::peer::Resolver> reset() override {
    return std::make_shared<EndpointResolver>(platform_.reset());
  }

 private:
  tessel_network::dns::platform::PlatformResolver platform_;
};

}  // namespace

std::shared_ptr<quorvel::peer::Resolver> endpoint_resolver(
    tessel_network::dns::platform::Environment environment,
    std::shared_ptr<tessel_network::dns::DnsClient> fallback) {
  if (!fallback) fallback = std::make_shared<NoDnsClient>();
  return std::make_shared<EndpointResolver>(
      tessel_network::dns::dns_resolver(std::move(fallback), std::move(environment)));
}

}  // namespace agentd::network

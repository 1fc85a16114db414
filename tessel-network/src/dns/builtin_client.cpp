#include "tessel_network/dns/builtin_client.hpp"

#include <asio/post.hpp>

#include "answer_cache.hpp"
#include "ares_answers.hpp"
#include "ares_channel.hpp"
#include "quorvel/rt/timeout.hpp"

namespace tessel_network::dns {
namespace {

constexpr int kTypeA = 1;
constexpr int kTypeTxt = 16;
constexpr int kTypeAaaa = 28;

std::shared_ptr<AresChannel> open_channel(const asio::strand<asio::any_io_executor>& strand,
                                          const BuiltinDnsClientOptions& options) {
  auto opened =
      AresChannel::open(strand, {options.resolv_conf, options.attempt_timeout, options.attempts});
  return opened ? std::move(*opened) : nullptr;
}

}  // namespace

std::shared_ptr<BuiltinDnsClient> BuiltinDnsClient::create(BuiltinDnsClientOptions options) {
  return std::shared_ptr<BuiltinDnsClient>(new BuiltinDnsClient(std::move(options)));
}

BuiltinDnsClient::BuiltinDnsClient(BuiltinDnsClientOptions options)
    : options_(std::move(options)),
      strand_(asio::make_strand(options_.executor)),
      cache_(std::make_unique<AnswerCache>(*options_.clock, options_.cache_entries)),
      channel_(open_channel(strand_, options_)) {}

BuiltinDnsClient::~BuiltinDnsClient() = default;

std::shared_ptr<AresChannel> BuiltinDnsClient::channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

template <class Records, class Parse>
quorvel::rt::Task<DnsResult<Records>> BuiltinDnsClient::lookup(RecordKind kind, int type,
                                                               std::string host, Parse parse) {
  auto self = shared_from_this();
  // c-ares takes a C string: a name with a NUL in it would be asked as another name.
  if (host.empty() || host.find('\0') != std::string::npos) {
    co_return std::unexpected(DnsError::bad_name());
  }
  if (auto cached = cache_->find(kind, host)) co_return std::get<Records>(std::move(*cached));
  auto channel = self->channel();
  if (!channel) co_return std::unexpected(DnsError::unavailable());

  auto pending = std::make_shared<PendingQuery>();
  asio::post(strand_, [channel = std::move(channel), host, type, pending]() mutable {
    channel->query(host, type, std::move(pending));
  });
  auto waiting = pending->wait();
  auto raw = co_await quorvel::rt::with_timeout(*options_.clock, options_.lookup_limit,
                                                std::move(waiting));
  if (!raw) co_return std::unexpected(DnsError::timed_out());
  if (!*raw) co_return std::unexpected(DnsError::cancelled());
  auto answer = parse(**raw);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  cache_->store(kind, host, answer->records, answer->lifetime);
  co_return std::move(answer->records);
}

quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v4>>> BuiltinDnsClient::lookup_ipv4(
    std::string host) {
  return lookup<std::vector<asio::ip::address_v4>>(RecordKind::ipv4, kTypeA, std::move(host),
                                                   ipv4_answer);
}

quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v6>>> BuiltinDnsClient::lookup_ipv6(
    std::string host) {
  return lookup<std::vector<asio::ip::address_v6>>(RecordKind::ipv6, kTypeAaaa, std::move(host),
                                                   ipv6_answer);
}

quorvel::rt::Task<DnsResult<std::vector<TxtRecord>>> BuiltinDnsClient::lookup_txt(
    std::string host) {
  return lookup<std::vector<TxtRecord>>(RecordKind::txt, kTypeTxt, std::move(host), txt_answer);
}

void BuiltinDnsClient::clear_cache() {
  cache_->clear();
}

void BuiltinDnsClient::reset() {
  auto reopened = open_channel(strand_, options_);
  {
    std::lock_guard lock(mutex_);
    std::swap(channel_, reopened);
  }
  cache_->clear();
  // `reopened` now holds the previous channel: dropping it destroys it on the strand.
}

}  // namespace tessel_network::dns

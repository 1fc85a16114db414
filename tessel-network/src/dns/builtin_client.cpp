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

std::shared_ptr<AresChannel> open_channel(const BuiltinDnsClientOptions& options) {
  auto opened = AresChannel::open(options.executor,
                                  {options.resolv_conf, options.attempt_timeout, options.attempts});
  return opened ? std::move(*opened) : nullptr;
}

}  // namespace

std::shared_ptr<BuiltinDnsClient> BuiltinDnsClient::create(BuiltinDnsClientOptions options) {
  return std::shared_ptr<BuiltinDnsClient>(new BuiltinDnsClient(std::move(options)));
}

BuiltinDnsClient::BuiltinDnsClient(BuiltinDnsClientOptions options)
    : options_(std::move(options)),
      cache_(std::make_unique<AnswerCache>(*options_.clock, options_.cache_entries)) {}

BuiltinDnsClient::~BuiltinDnsClient() = default;

std::shared_ptr<AresChannel> BuiltinDnsClient::channel() {
  std::lock_guard lock(mutex_);
  // Opened on first use: a client that never looks anything up holds no Asio objects
  // (nothing that must go before the runtime), and the small configuration file is read
  // once per opening.
  if (!channel_) channel_ = open_channel(options_);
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
  // A weak handle: a reset or the client's end may take the channel away meanwhile.
  asio::post(channel->strand(),
             [weak = std::weak_ptr<AresChannel>(channel), host, type, pending]() mutable {
               if (auto channel = weak.lock()) {
                 channel->query(host, type, std::move(pending));
               } else {
                 pending->deliver(RawAnswer{ARES_ECANCELLED, {}});
               }
             });
  channel.reset();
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
  std::shared_ptr<AresChannel> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(channel_);
  }
  cache_->clear();
  // Destroyed here, outside the lock: its waiting lookups end cancelled. The next lookup
  // reads the configuration again.
}

}  // namespace tessel_network::dns

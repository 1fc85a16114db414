/*
 * Stands in where no resolver is configured: each lookup ignores the name and ends in the same
 * error, so the endpoint can hold a resolver in any case and needs no null check.
 */
#include "quorvel/peer/resolver.hpp"

namespace quorvel::peer {
namespace {

class UnavailableResolver final : public Resolver,
                                  public std::enable_shared_from_this<UnavailableResolver> {
 public:
  std::string debug_text() const override { return "UnavailableResolver"; }
  rt::Task<ResolveResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string) override {
    co_return std::unexpected(failure());
  }
  rt::Task<ResolveResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string) override {
    co_return std::unexpected(failure());
  }
  rt::Task<ResolveResult<std::vector<std::string>>> lookup_txt(std::string) override {
    co_return std::unexpected(failure());
  }
  void clear_cache() override {}
  // There is no state to start afresh, so the same object serves on. shared_from_this() needs a
  // shared owner, which unavailable_resolver() provides.
  std::shared_ptr<Resolver> reset() override { return shared_from_this(); }

 private:
  static ResolveError failure() { return {"No name resolution is configured."}; }
};

}  // namespace

std::shared_ptr<Resolver> unavailable_resolver() {
  return std::make_shared<UnavailableResolver>();
}

}  // namespace quorvel::peer

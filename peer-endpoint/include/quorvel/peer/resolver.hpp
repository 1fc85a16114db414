#pragma once
// The name resolver the endpoint asks for host addresses and TXT records (relay hosts,
// DNS-based address lookup). The daemon supplies one that asks the operating system
// first; the endpoint itself never resolves a name on its own.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "quorvel/rt/task.hpp"

namespace quorvel::peer {

struct ResolveError {
  std::string message;
};

template <class T>
using ResolveResult = std::expected<T, ResolveError>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // A short description for logs (type name and fields, never secrets).
  virtual std::string debug_text() const = 0;
  // Each lookup owns what it needs and may outlive the resolver object.
  virtual rt::Task<ResolveResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string host) = 0;
  virtual rt::Task<ResolveResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string host) = 0;
  virtual rt::Task<ResolveResult<std::vector<std::string>>> lookup_txt(std::string host) = 0;
  virtual void clear_cache() = 0;
  // A fresh resolver sharing whatever limits the old one had.
  virtual std::shared_ptr<Resolver> reset() = 0;
};

// The resolver of an empty builder: answers every lookup with an error and contacts
// nothing. Also the fallback for resolvers that have nothing better to fall back on.
std::shared_ptr<Resolver> unavailable_resolver();

}  // namespace quorvel::peer

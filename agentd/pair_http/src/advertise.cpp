/*
 * Learns the local address by letting the kernel pick a UDP route, and falls back to the loopback
 * URL alone when a step fails.
 */
#include "agentd/pair_http/advertise.hpp"

#include <fmt/format.h>

#include <asio.hpp>

namespace agentd::pair_http {

asio::ip::address_v4 default_route_probe() {
  return asio::ip::make_address_v4("1.1.1.1");
}

std::vector<std::string> advertise(std::uint16_t port, const asio::ip::address_v4& route_probe) {
  std::vector<std::string> urls{fmt::format("http://127.0.0.1:{}/pair", port)};

  asio::io_context context;
  asio::ip::udp::socket socket(context);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.connect(asio::ip::udp::endpoint(route_probe, 80), ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  std::error_code ignored;
  socket.close(ignored);
  if (ec || !local.address().is_v4()) return urls;

  const auto address = local.address().to_v4();
  // Loopback is already covered by the first URL.
  if (address.to_bytes()[0] == 127) return urls;
  auto url = fmt::format("http://{}:{}/pair", address.to_string(), port);
  if (url != urls.front()) urls.push_back(std::move(url));
  return urls;
}

}  // namespace agentd::pair_http

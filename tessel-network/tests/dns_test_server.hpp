#pragma once
// A small authoritative DNS server on a loopback UDP port, answering A and AAAA
// questions from a fixed table (NXDOMAIN for names it does not know). Runs on its own
// thread until destroyed; counts the questions it was asked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>

namespace tessel_network::dns::test {

class DnsTestServer {
 public:
  using Table = std::map<std::string, std::vector<asio::ip::address>>;

  DnsTestServer(Table table, std::uint16_t port) : table_(std::move(table)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsTestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int questions() const { return questions_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const auto n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                                &from_length);
      if (n < 12) continue;
      ++questions_;
      auto reply = answer(query, static_cast<std::size_t>(n));
      if (!reply.empty()) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 from_length);
      }
    }
  }

  std::vector<unsigned char> answer(const unsigned char* query, std::size_t size) {
    // The question: labels, then type and class.
    std::size_t pos = 12;
    std::string name;
    while (pos < size && query[pos] != 0) {
      const std::size_t length = query[pos++];
      if (pos + length > size) return {};
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < length; ++i) name += static_cast<char>(std::tolower(query[pos + i]));
      pos += length;
    }
    if (pos + 5 > size) return {};
    const std::size_t question_end = pos + 5;
    const int type = query[pos + 1] << 8 | query[pos + 2];
    std::vector<unsigned char> reply(query, query + question_end);
    reply[2] = 0x84 | (query[2] & 0x01);  // response, authoritative, recursion desired echoed
    reply[3] = 0x80;                       // recursion available
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    auto known = table_.find(name);
    if (known == table_.end()) {
      reply[3] |= 3;  // NXDOMAIN
      return reply;
    }
    int answers = 0;
    for (const auto& address : known->second) {
      if ((type == 1 && !address.is_v4()) || (type == 28 && !address.is_v6())) continue;
      if (type != 1 && type != 28) continue;
      const unsigned char header[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(type), 0, 1,
                                      0, 0, 0, 60, 0, static_cast<unsigned char>(type == 1 ? 4 : 16)};
      reply.insert(reply.end(), std::begin(header), std::end(header));
      if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        reply.insert(reply.end(), bytes.begin(), bytes.end());
      } else {
        auto bytes = address.to_v6().to_bytes();
        reply.insert(reply.end(), bytes.begin(), bytes.end());
      }
      ++answers;
    }
    reply[7] = static_cast<unsigned char>(answers);
    return reply;
  }

  Table table_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

}  // namespace tessel_network::dns::test

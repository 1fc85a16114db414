/*
 * One server thread polls the sockets, parses a datagram or a TCP message into a Question, builds
 * the zone's reply as wire bytes, lets a script for that name replace it, and sends the result.
 * The test's thread shares the scripts, the counts by name and the held replies with it under one
 * mutex, while the zone is const and read without a lock. The sockets are bound before the thread
 * starts and closed after it is joined. A failed bind does not throw, so a test should check
 * bound() first.
 */
#pragma once
// A small scriptable DNS server for tests, on UDP and TCP port 53 (or another) of one
// loopback address. It answers A, AAAA and TXT questions from a zone (NXDOMAIN for names
// it does not know), truncates UDP answers over 512 bytes, counts the questions it is
// asked, and lets a test replace its answers for a name by any bytes, or by silence.
// Runs on its own thread until destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>

namespace tessel_network::dns::test {

using Message = std::vector<unsigned char>;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;

// `data` is the bare record data; append_record adds the 16-bit length in front of it.
struct Record {
  std::uint16_t type;
  std::uint32_t ttl;
  Message data;
};

inline Record address_record(const asio::ip::address& address, std::uint32_t ttl = 60) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return {kTypeA, ttl, Message(bytes.begin(), bytes.end())};
  }
  const auto bytes = address.to_v6().to_bytes();
  return {kTypeAaaa, ttl, Message(bytes.begin(), bytes.end())};
}

// Each string at most 255 bytes, as the wire allows.
inline Record txt_record(const std::vector<std::string>& strings, std::uint32_t ttl = 60) {
  Record record{kTypeTxt, ttl, {}};
  for (const auto& text : strings) {
    // A length byte precedes each string: "addr=1" and "relay=2" become 6, six characters, 7,
    // seven characters, 15 bytes in all.
    record.data.push_back(static_cast<unsigned char>(text.size()));
    record.data.insert(record.data.end(), text.begin(), text.end());
  }
  return record;
}

using Zone = std::map<std::string, std::vector<Record>>;

// The receiving side fills `query` and `tcp`, and read_question the rest. The reply functions need
// a valid `end`, since reply_head copies the query up to it.
struct Question {
  Message query;
  std::uint16_t id = 0;
  std::string name;  // lower case, without the final dot
  std::uint16_t type = 0;
  std::size_t end = 0;  // where the question section ends in `query`
  bool tcp = false;
};

// High byte first, as DNS orders it: 300 is written as 1, 44. The message must already reach at +
// 1, because nothing is grown here.
inline void put16(Message& message, std::size_t at, unsigned value) {
  message[at] = static_cast<unsigned char>(value >> 8);
  message[at + 1] = static_cast<unsigned char>(value);
}

// The reply header and question of `question` with no records yet: a response, with
// recursion desired echoed and recursion available.
inline Message reply_head(const Question& question, unsigned rcode = 0) {
  // Stopping at `end` drops what followed the question, such as an EDNS record, in line with the
  // counts zeroed below.
  Message reply(question.query.begin(), question.query.begin() + question.end);
  reply[2] = static_cast<unsigned char>(0x84 | (question.query[2] & 0x01));
  reply[3] = static_cast<unsigned char>(0x80 | rcode);
  // Bytes 6 to 11 hold the answer, authority and additional counts; the question count in bytes 4
  // and 5 stays as the client sent it.
  for (std::size_t i = 6; i < 12; ++i) reply[i] = 0;
  return reply;
}

// Appends one answer record named by a pointer to the question's name.
inline void append_record(Message& reply, const Record& record) {
  // The pointer 0xC00C means offset 12, where the question's name starts right after the header.
  // Type, class, TTL and length follow, so a record costs 12 bytes plus its data: 16 for an A
  // record.
  const Message head = {0xC0,
                        0x0C,
                        static_cast<unsigned char>(record.type >> 8),
                        static_cast<unsigned char>(record.type),
                        0,
                        1,
                        static_cast<unsigned char>(record.ttl >> 24),
                        static_cast<unsigned char>(record.ttl >> 16),
                        static_cast<unsigned char>(record.ttl >> 8),
                        static_cast<unsigned char>(record.ttl),
                        static_cast<unsigned char>(record.data.size() >> 8),
                        static_cast<unsigned char>(record.data.size())};
  reply.insert(reply.end(), head.begin(), head.end());
  reply.insert(reply.end(), record.data.begin(), record.data.end());
  // The answer count must rise with every record, or clients would not read the bytes just added.
  put16(reply, 6, (reply[6] << 8 | reply[7]) + 1);
}

inline Message zone_answer(const Question& question, const Zone& zone) {
  // Names match exactly, so zone keys must be lower case and without a final dot, as read_question
  // produces them.
  auto known = zone.find(question.name);
  if (known == zone.end()) return reply_head(question, 3);  // NXDOMAIN
  Message reply = reply_head(question);
  for (const auto& record : known->second) {
    // A known name without records of this type gets a successful reply with no answers, unlike
    // the unknown name above.
    if (record.type == question.type) append_record(reply, record);
  }
  // For relay.quorvel.test the header and question take 36 bytes, so 29 A records make 500 bytes
  // and fit, while 30 make 516 and are truncated to no records at all.
  if (!question.tcp && reply.size() > 512) {
    reply = reply_head(question);
    reply[2] |= 0x02;  // truncated: ask again over TCP
  }
  return reply;
}

class DnsTestServer {
 public:
  // What to send back for a question, given the zone's own answer: any messages, or none.
  using Script = std::function<std::vector<Message>(const Question&, Message zone_answer)>;
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 53;
    bool tcp = true;
  };
  using Table = std::map<std::string, std::vector<asio::ip::address>>;

  DnsTestServer(Zone zone, Options options) : zone_(std::move(zone)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    ::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound_ = ::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (options.tcp) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Lets the port be bound again while connections of an earlier server linger in TIME_WAIT.
      const int on = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      bound_ = bound_ &&
               ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(listener_, 8) == 0;
    }
    // Started last, because serve() reads the descriptors set above without a lock, and started
    // even if binding failed, so that the destructor has a thread to join.
    thread_ = std::thread([this] { serve(); });
  }
  // Addresses only, on 127.0.0.1.
  DnsTestServer(const Table& table, std::uint16_t port)
      : DnsTestServer(zone_of(table), Options{"127.0.0.1", port, false}) {}
  ~DnsTestServer() {
    // serve() sees the flag after its current round; an idle poll lasts at most 20 ms. The
    // descriptors are closed after the join because the thread uses them until then.
    stop_ = true;
    thread_.join();
    for (int fd : connections_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    ::close(udp_);
  }

  bool bound() const { return bound_; }
  int questions() const { return questions_; }
  // A question asked again over TCP after a truncated reply counts twice.
  int questions(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = asked_.find(name);
    return found == asked_.end() ? 0 : found->second;
  }
  void script(const std::string& name, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[name] = std::move(script);
  }
  // Keeps every reply back until release().
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // Sent in the order they were queued, and under the lock, so that a newer UDP reply cannot
    // overtake them.
    for (auto& [reply, to] : held_) send_udp(reply, to);
    held_.clear();
  }

 private:
  static Zone zone_of(const Table& table) {
    Zone zone;
    for (const auto& [name, addresses] : table) {
      auto& records = zone[name];
      for (const auto& address : addresses) records.push_back(address_record(address));
    }
    return zone;
  }

  // Reads the labels of the name: 5 "relay" 4 "test" 0 becomes "relay.test". Returns false if the
  // message ends too early or a label is too long.
  static bool read_question(Question& question) {
    const auto& query = question.query;
    if (query.size() < 12) return false;
    question.id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
    std::size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) {
      const std::size_t length = query[pos++];
      // Compression pointers have their top two bits set, so they read as lengths above 63 and are
      // refused too.
      if (length > 63 || pos + length > query.size()) return false;
      if (!question.name.empty()) question.name += '.';
      for (std::size_t i = 0; i < length; ++i) {
        question.name += static_cast<char>(std::tolower(query[pos + i]));
      }
      pos += length;
    }
    // Five bytes must remain: the closing zero of the name, two of type and two of class. The
    // class is not looked at.
    if (pos + 5 > query.size()) return false;
    question.type = static_cast<std::uint16_t>(query[pos + 1] << 8 | query[pos + 2]);
    question.end = pos + 5;
    return true;
  }

  std::vector<Message> replies(Question& question) {
    // A message that cannot be parsed is neither counted nor answered.
    if (!read_question(question)) return {};
    ++questions_;
    // Copied out under the lock and run without it, so a script may itself call members that lock
    // mutex_.
    Script script;
    {
      std::lock_guard lock(mutex_);
      ++asked_[question.name];
      if (auto found = scripts_.find(question.name); found != scripts_.end())
        script = found->second;
    }
    auto answer = zone_answer(question, zone_);
    if (script) return script(question, std::move(answer));
    return {std::move(answer)};
  }

  void send_udp(const Message& reply, const sockaddr_in& to) {
    ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }

  void serve_udp() {
    Question question;
    question.query.resize(4096);
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const auto n = ::recvfrom(udp_, question.query.data(), question.query.size(), 0,
                              reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0) return;
    // Cut to the received size, so that the bounds checks in read_question see the real end of the
    // message.
    question.query.resize(static_cast<std::size_t>(n));
    for (auto& reply : replies(question)) {
      // Testing holding_ and queueing or sending under one lock keeps hold() and release() from
      // slipping in between.
      std::lock_guard lock(mutex_);
      if (holding_) {
        held_.emplace_back(std::move(reply), from);
      } else {
        send_udp(reply, from);
      }
    }
  }

  // One length-prefixed question; false when the connection is done.
  bool serve_tcp(int fd) {
    unsigned char length[2];
    if (::recv(fd, length, 2, MSG_WAITALL) != 2) return false;
    Question question;
    question.tcp = true;
    question.query.resize(static_cast<std::size_t>(length[0] << 8 | length[1]));
    if (::recv(fd, question.query.data(), question.query.size(), MSG_WAITALL) !=
        static_cast<ssize_t>(question.query.size())) {
      return false;
    }
    for (const auto& reply : replies(question)) {
      Message framed = {static_cast<unsigned char>(reply.size() >> 8),
                        static_cast<unsigned char>(reply.size())};
      framed.insert(framed.end(), reply.begin(), reply.end());
      ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    }
    return true;
  }

  void serve() {
    while (!stop_) {
      // Rebuilt each round: the UDP socket is at index 0, the listener, if there is one, at 1, and
      // the connections after that.
      std::vector<pollfd> fds = {{udp_, POLLIN, 0}};
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents) serve_udp();
      std::size_t next = 1;
      if (listener_ >= 0) {
        if (fds[next].revents) {
          const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          // Not in `fds` yet, so it is first polled in the next round.
          if (accepted >= 0) connections_.push_back(accepted);
        }
        ++next;
      }
      for (; next < fds.size(); ++next) {
        // A connection closed by its peer also becomes ready; serve_tcp then reads nothing and
        // returns false. The loop walks `fds`, so erasing from connections_ does not disturb it.
        if (!fds[next].revents || serve_tcp(fds[next].fd)) continue;
        ::close(fds[next].fd);
        std::erase(connections_, fds[next].fd);
      }
    }
  }

  const Zone zone_;
  int udp_ = -1;
  int listener_ = -1;
  std::vector<int> connections_;  // the server thread's own
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  // Guards asked_, scripts_, holding_ and held_; mutable so that the const questions(name) can
  // lock it.
  mutable std::mutex mutex_;
  std::map<std::string, int> asked_;
  std::map<std::string, Script> scripts_;
  bool holding_ = false;
  std::vector<std::pair<Message, sockaddr_in>> held_;
  std::thread thread_;
};

}  // namespace tessel_network::dns::test

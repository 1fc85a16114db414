#pragma once
// What the relay's tests and benchmarks drive it with: a throw-away certificate authority,
// the relay as a child process, and a blocking TLS client speaking the relay protocol.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include "quorvel/relay/frame.hpp"
#include "quorvel/relay/frame_decoder.hpp"

namespace quorvel::relay_testing {

// A CA and a server certificate for "localhost" and 127.0.0.1, and for `extra_names`
// (subjectAltName entries such as "IP:10.0.0.1"), made with openssl in `folder` when
// called; never committed.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
std::expected<TestCertificates, std::string> make_certificates(
    const std::filesystem::path& folder, const std::vector<std::string>& extra_names = {});

// quorvel-relay's command line with `certificates`, listening on `listen` ("IP:PORT"), then
// `extra`.
std::vector<std::string> relay_arguments(const TestCertificates& certificates,
                                         const std::string& listen,
                                         std::vector<std::string> extra = {});

// quorvel-relay as a child process, its standard output and error in files of `folder`.
class RelayProcess {
 public:
  static std::expected<RelayProcess, std::string> start(const std::filesystem::path& binary,
                                                        const std::filesystem::path& folder,
                                                        std::vector<std::string> args);
  RelayProcess(RelayProcess&& other) noexcept;
  RelayProcess& operator=(RelayProcess&&) = delete;
  ~RelayProcess();  // kills the process if it still runs

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then the exit status (128 + signal when killed by one; -1 on timeout).
  int stop(std::chrono::seconds limit = std::chrono::seconds(20));
  void kill_now();
  // Everything the process wrote so far, standard output then standard error.
  std::string output() const;
  // A field of /proc/PID/status in kB (VmRSS, VmHWM).
  std::optional<long> status_kb(std::string_view field) const;

 private:
  RelayProcess() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path out_file_;
  std::filesystem::path err_file_;
};

// Polls `done` every 20 ms until it holds (true) or `limit` passes (its last answer).
bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit);

// A seed and its Ed25519 public key.
struct TestIdentity {
  std::array<std::uint8_t, 32> seed;
  relay::PublicKey key;
  static TestIdentity from_seed_byte(std::uint8_t byte);
  static TestIdentity from_index(std::uint32_t index);
};

// One blocking client connection: TCP to 127.0.0.1, TLS 1.3 checked against the test CA.
// `source` is the loopback address it connects from ("127.0.0.2"), the kernel's choice when
// empty.
class RelayClient {
 public:
  static std::expected<RelayClient, std::string> connect(std::uint16_t port,
                                                         const std::filesystem::path& ca_file,
                                                         const std::string& source = {});
  // A plain TCP connection without TLS, for bytes that are not even TLS.
  static std::expected<int, std::string> connect_tcp(std::uint16_t port,
                                                     const std::string& source = {});
  RelayClient(RelayClient&& other) noexcept;
  RelayClient& operator=(RelayClient&& other) noexcept;
  ~RelayClient();

  bool send_plain(std::string_view bytes);
  bool send_plain(std::span<const std::uint8_t> bytes);
  // Sends the upgrade request and reads the answer's status (nothing on failure).
  std::optional<int> upgrade(std::optional<std::string_view> token = std::nullopt);
  // Reads until the answer to a request already sent is whole; its status.
  std::optional<int> read_answer(std::chrono::milliseconds limit);
  // Sends the upgrade request and reads the 101 and the relay's Challenge.
  std::expected<relay::Challenge, std::string> challenge(
      std::optional<std::string_view> token = std::nullopt);
  // The ClientAuth a client on this connection answers `challenge` with (bound to this
  // connection's TLS session).
  relay::ClientAuth sign(const TestIdentity& identity, const relay::Challenge& challenge) const;
  // Upgrade, read Challenge, sign, read the verdict: Accepted gives "", Refused its reason.
  std::expected<std::string, std::string> register_as(const TestIdentity& identity,
                                                      std::optional<std::string_view> token = {});
  // The next frame within `limit`; nothing on timeout, on close or on a broken frame
  // (closed() then tells which).
  std::optional<relay::Frame> read_frame(std::chrono::milliseconds limit);
  // Whether the relay closes the connection within `limit`, reading and dropping frames.
  bool closed_within(std::chrono::milliseconds limit);
  bool closed() const { return closed_; }
  int fd() const { return fd_; }
  bool send_datagram(const relay::PublicKey& to, std::span<const std::uint8_t> datagram);

 private:
  RelayClient() = default;
  // Plaintext into the decoder's reach; false on close or timeout.
  bool receive(std::chrono::milliseconds limit);

  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::string pending_;  // plaintext before the upgrade answer was read
  relay::FrameDecoder decoder_;
  bool closed_ = false;
};

}  // namespace quorvel::relay_testing

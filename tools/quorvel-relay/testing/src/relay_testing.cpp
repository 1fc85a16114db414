/*
 * Runs a relay binary as a child process and talks to it over loopback TLS, so a test can play
 * both its operator and its clients. The usual order is make_certificates, relay_arguments,
 * RelayProcess::start, then RelayClient::connect with the port that start read from the relay's
 * output. A client next upgrades the connection, answers the Challenge with a signature and
 * exchanges frames. What it receives is gathered in pending_ and handed to decoder_, which cuts it
 * into frames. Both classes own system resources and are moved, so that one object at a time ends
 * the process or closes the socket.
 */
#include "quorvel/relay_testing/relay_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "quorvel/relay/challenge.hpp"
#include "quorvel/relay/upgrade.hpp"

extern char** environ;

namespace quorvel::relay_testing {

namespace {

using Clock = std::chrono::steady_clock;

// A file that does not exist yet reads as an empty string, so start can poll the output file
// without checking for it first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Clamped at zero because poll takes a negative timeout as "wait forever"; a deadline that has
// passed must mean one look without waiting.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True also when poll reports an error or a hangup, which leaves the next socket or TLS call to
// find out what happened. A timeout gives false.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, remaining_ms(deadline)) > 0;
}

}  // namespace

std::expected<TestCertificates, std::string> make_certificates(
    const std::filesystem::path& folder, const std::vector<std::string>& extra_names) {
  std::filesystem::create_directories(folder);
  TestCertificates out{folder / "ca.pem", folder / "relay.pem", folder / "relay.key"};
  const auto ca_key = folder / "ca.key";
  const auto csr = folder / "relay.csr";
  const auto ext = folder / "relay.ext";
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& name : extra_names) names += "," + name;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before openssl reads it. The name localhost in it is what RelayClient::connect verifies.
  std::ofstream(ext) << "subjectAltName=" << names << "\n"
                     << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                        "extendedKeyUsage=serverAuth\n";
  // The order matters: the third command signs the request of the second with the CA key of the
  // first. With -nodes the keys are stored without a passphrase, so openssl does not stop to ask
  // for one.
  const std::string commands[] = {
      fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                  "-subj /CN=quorvel-test-ca -keyout '{}' -out '{}'",
                  ca_key.string(), out.ca_file.string()),
      fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                  "-subj /CN=localhost -keyout '{}' -out '{}'",
                  out.key_file.string(), csr.string()),
      fmt::format("openssl x509 -req -in '{}' -CA '{}' -CAkey '{}' -CAcreateserial -days 2 "
                  "-extfile '{}' -out '{}'",
                  csr.string(), out.ca_file.string(), ca_key.string(), ext.string(),
                  out.cert_file.string()),
  };
  for (const auto& command : commands) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      return std::unexpected("openssl failed: " + command);
    }
  }
  return out;
}

// The extra arguments go last and may repeat an option such as --listen.
std::vector<std::string> relay_arguments(const TestCertificates& certificates,
                                         const std::string& listen,
                                         std::vector<std::string> extra) {
  std::vector<std::string> args = {"--cert",   certificates.cert_file.string(),
                                   "--key",    certificates.key_file.string(),
                                   "--listen", listen};
  args.insert(args.end(), std::make_move_iterator(extra.begin()),
              std::make_move_iterator(extra.end()));
  return args;
}

// Spawns the relay with its output sent to two files, then polls the first until a whole
// "listening" line shows up. Listening on port 0 therefore works: the port is taken from what the
// relay prints. With several such lines, port_ is that of the first.
std::expected<RelayProcess, std::string> RelayProcess::start(const std::filesystem::path& binary,
                                                             const std::filesystem::path& folder,
                                                             std::vector<std::string> args) {
  // The process id keeps test programs that share a folder apart, and the counter keeps the relays
  // of one program apart.
  static int serial = 0;
  RelayProcess process;
  const auto stem = fmt::format("relay-{}-{}", ::getpid(), ++serial);
  process.out_file_ = folder / (stem + ".out");
  process.err_file_ = folder / (stem + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, process.out_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, process.err_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {binary.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not grow or change from here until the spawn is
  // done.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int rc =
      ::posix_spawn(&process.pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(fmt::format("cannot start {}", binary.string()));

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    const auto out = read_file(process.out_file_);
    const auto at = out.find("listening ");
    // The newline is required because the file may be read in the middle of a write; a line cut
    // short could give port 84 instead of 8443.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      const auto line = out.substr(at, out.find('\n', at) - at);
      // Taking the last colon also handles IPv6: "listening [::1]:8443" gives 8443.
      process.port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
      return process;
    }
    int status;
    if (::waitpid(process.pid_, &status, WNOHANG) == process.pid_) {
      // waitpid has reaped the child, so its id may be reused; clearing it keeps the destructor
      // from signalling a stranger.
      process.pid_ = -1;
      return std::unexpected("the relay exited: " + read_file(process.err_file_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is still running here; the destructor of process kills and reaps it.
  return std::unexpected("the relay printed no listening line");
}

// The source gives up its pid, or its destructor would kill the relay that the new object now
// holds.
RelayProcess::RelayProcess(RelayProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      out_file_(std::move(other.out_file_)),
      err_file_(std::move(other.err_file_)) {}

RelayProcess::~RelayProcess() {
  kill_now();
}

// Kills without a chance to clean up, and waits so that no zombie stays behind. A second call does
// nothing, since pid_ is then -1.
void RelayProcess::kill_now() {
  // This guard matters beyond saving a call: kill with pid -1 would signal every process the user
  // may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Asks for an orderly end and returns the exit code, or 128 plus the signal number if a signal
// ended the relay: dying of SIGTERM (15) gives 143. A result of -1 means that no process was held
// or that it outlived the limit and was killed.
int RelayProcess::stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill_now();
  return -1;
}

// All of standard output comes before all of standard error, so the order across the two says
// nothing about time. It still works after the relay has ended, as the files stay.
std::string RelayProcess::output() const {
  return read_file(out_file_) + read_file(err_file_);
}

std::optional<long> RelayProcess::status_kb(std::string_view field) const {
  std::ifstream status(fmt::format("/proc/{}/status", pid_));
  std::string line;
  while (std::getline(status, line)) {
    // The colon check demands the whole field name; a mere prefix of one does not match.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // stol skips the blanks before the number and stops at the unit: "VmRSS:   5120 kB" gives
      // 5120.
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

bool wait_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep. It also means that a
  // limit of zero still checks once.
  return done();
}

// The same byte gives the same key pair in each run, so there are 256 such identities. Only the
// seed and the public key are kept; signing starts from the seed.
TestIdentity TestIdentity::from_seed_byte(std::uint8_t byte) {
  TestIdentity identity;
  identity.seed.fill(byte);
  std::uint8_t secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(identity.key.data(), secret, identity.seed.data());
  return identity;
}

TestIdentity TestIdentity::from_index(std::uint32_t index) {
  TestIdentity identity;
  identity.seed.fill(0xA5);
  // The index fills the first four bytes of the seed and the rest stays 0xA5, so different indexes
  // give different seeds.
  std::memcpy(identity.seed.data(), &index, sizeof index);
  std::uint8_t secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(identity.key.data(), secret, identity.seed.data());
  return identity;
}

std::expected<int, std::string> RelayClient::connect_tcp(std::uint16_t port,
                                                         const std::string& source) {
  // Close-on-exec keeps a relay spawned later from inheriting this socket, which would hold the
  // connection open after the client closed its copy.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket failed"));
  if (!source.empty()) {
    // The port stays zero, so the kernel picks a free one.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return std::unexpected("cannot bind to " + source);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::unexpected(std::string("connect failed"));
  }
  // Small frames go out at once instead of waiting for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::expected<RelayClient, std::string> RelayClient::connect(std::uint16_t port,
                                                             const std::filesystem::path& ca_file,
                                                             const std::string& source) {
  auto fd = connect_tcp(port, source);
  if (!fd) return std::unexpected(fd.error());
  RelayClient client;
  // From here the client owns the descriptor, and each early return below closes it through the
  // destructor.
  client.fd_ = *fd;
  ::fcntl(client.fd_, F_SETFL, ::fcntl(client.fd_, F_GETFL) | O_NONBLOCK);
  gnutls_certificate_allocate_credentials(&client.credentials_);
  // The result is the number of certificates read, so zero is a failure too.
  if (gnutls_certificate_set_x509_trust_file(client.credentials_, ca_file.c_str(),
                                             GNUTLS_X509_FMT_PEM) <= 0) {
    return std::unexpected(std::string("cannot read the CA file"));
  }
  gnutls_init(&client.session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
  // Leaves TLS 1.3 as the one version on offer, so the handshake fails with a relay that cannot
  // speak it.
  gnutls_priority_set_direct(client.session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(client.session_, GNUTLS_CRD_CERTIFICATE, client.credentials_);
  gnutls_server_name_set(client.session_, GNUTLS_NAME_DNS, "localhost", 9);
  // The certificate is checked during the handshake itself, so a wrong CA or name shows up as a
  // handshake error below.
  gnutls_session_set_verify_cert(client.session_, "localhost", 0);
  gnutls_transport_set_int(client.session_, client.fd_);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (true) {
    const int rc = gnutls_handshake(client.session_);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      return std::unexpected(fmt::format("TLS handshake failed: {}", gnutls_strerror(rc)));
    }
    // The direction tells what GnuTLS was blocked on: 1 for writing, 0 for reading. Waiting for
    // the wrong one could stall until the deadline.
    if (!wait_for(client.fd_, gnutls_record_get_direction(client.session_) ? POLLOUT : POLLIN,
                  deadline)) {
      return std::unexpected(std::string("TLS handshake timed out"));
    }
  }
  return client;
}

RelayClient::RelayClient(RelayClient&& other) noexcept {
  *this = std::move(other);
}

// Swapping hands the old session, credentials and socket to other, whose destructor frees them.
RelayClient& RelayClient::operator=(RelayClient&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(session_, other.session_);
  std::swap(credentials_, other.credentials_);
  std::swap(pending_, other.pending_);
  std::swap(decoder_, other.decoder_);
  std::swap(closed_, other.closed_);
  return *this;
}

RelayClient::~RelayClient() {
  // The session refers to the credentials and therefore goes first. No TLS close message is sent;
  // the peer just sees the TCP connection end.
  if (session_) gnutls_deinit(session_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  if (fd_ >= 0) ::close(fd_);
}

bool RelayClient::send_plain(std::span<const std::uint8_t> bytes) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!bytes.empty()) {
    // One call may take only part of the data, as a TLS record is limited in size. After an
    // "again" result bytes is unchanged, so the call is repeated with the same data, as GnuTLS
    // expects.
    const ssize_t n = gnutls_record_send(session_, bytes.data(), bytes.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      if (!wait_for(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    if (n < 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool RelayClient::send_plain(std::string_view bytes) {
  return send_plain({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Appends the result of one successful read to pending_. False means either that time ran out or
// that the connection is over, and closed_ tells the two apart.
bool RelayClient::receive(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::uint8_t buffer[16384];
  while (true) {
    // Reading comes before polling because GnuTLS may already hold decrypted bytes, which poll on
    // the socket cannot see. It also gives a limit of zero or less one attempt.
    const ssize_t n = gnutls_record_recv(session_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
      return true;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      if (!wait_for(fd_, POLLIN, deadline)) return false;
      continue;
    }
    closed_ = true;  // a clean close (0) or any TLS error
    return false;
  }
}

std::optional<int> RelayClient::read_answer(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    const auto read = relay::read_upgrade_answer(pending_);
    if (!read) return std::nullopt;
    if (const auto* answer = std::get_if<relay::AnswerRead>(&*read)) {
      const int status = answer->status;
      // Frames may arrive together with the end of the answer. What follows the answer goes to the
      // decoder, or the first frame would be lost.
      const std::string rest = pending_.substr(answer->consumed);
      pending_.clear();
      decoder_.feed({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
      return status;
    }
    if (!receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      return std::nullopt;
    }
  }
}

std::optional<int> RelayClient::upgrade(std::optional<std::string_view> token) {
  const auto request = relay::build_upgrade_request("localhost", token);
  if (!request || !send_plain(*request)) return std::nullopt;
  return read_answer(std::chrono::seconds(20));
}

// Empty on a timeout, a closed connection or bytes the decoder rejects.
std::optional<relay::Frame> RelayClient::read_frame(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // The decoder is asked first, since one read can bring several frames and read_answer may have
    // fed it some already.
    auto frame = decoder_.next();
    if (!frame) return std::nullopt;
    if (*frame) return std::move(**frame);
    // What is in pending_ gets fed below, so it must hold just the new bytes; older ones would
    // enter the decoder twice.
    pending_.clear();
    if (!receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      return std::nullopt;
    }
    decoder_.feed({reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()});
    pending_.clear();
  }
}

// Reads and throws away whatever arrives until the connection ends, so frames that come in
// meanwhile are lost to read_frame.
bool RelayClient::closed_within(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!closed_ && Clock::now() < deadline) {
    pending_.clear();
    receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return closed_;
}

std::expected<relay::Challenge, std::string> RelayClient::challenge(
    std::optional<std::string_view> token) {
  const auto status = upgrade(token);
  // An empty status also differs from 101 and is reported as 0.
  if (status != 101) return std::unexpected(fmt::format("upgrade answered {}", status.value_or(0)));
  const auto challenge_frame = read_frame(std::chrono::seconds(20));
  if (!challenge_frame || challenge_frame->type != relay::FrameType::challenge) {
    return std::unexpected(std::string("no Challenge"));
  }
  const auto read = relay::read_challenge(challenge_frame->payload);
  if (!read) return std::unexpected(std::string("a bad Challenge"));
  return *read;
}

// An empty string means accepted and a non-empty one is the text read from the refusal. The error
// side is for an exchange that never reached a verdict.
std::expected<std::string, std::string> RelayClient::register_as(
    const TestIdentity& identity, std::optional<std::string_view> token) {
  const auto challenge = this->challenge(token);
  if (!challenge) return std::unexpected(challenge.error());
  const auto auth = sign(identity, *challenge);
  if (!send_plain(relay::encode_client_auth(auth.key, auth.signature))) {
    return std::unexpected(std::string("cannot send ClientAuth"));
  }
  const auto verdict = read_frame(std::chrono::seconds(20));
  if (!verdict) return std::unexpected(std::string("no verdict"));
  if (verdict->type == relay::FrameType::accepted) return std::string();
  if (verdict->type == relay::FrameType::refused) return relay::read_refused(verdict->payload);
  return std::unexpected(std::string("an unexpected verdict frame"));
}

// Ties the signature to this TLS session: the exported binding differs on another connection, so a
// signature made here does not fit there. The handshake must be complete.
relay::ClientAuth RelayClient::sign(const TestIdentity& identity,
                                    const relay::Challenge& challenge) const {
  relay::ChannelBinding binding{};
  gnutls_prf_rfc5705(session_, relay::kChannelBindingLabel.size(),
                     relay::kChannelBindingLabel.data(), 0, nullptr, binding.size(),
                     reinterpret_cast<char*>(binding.data()));
  return relay::sign_challenge(identity.seed, challenge, binding);
}

// True says that the frame was written to the TLS session, not that the other client received it.
bool RelayClient::send_datagram(const relay::PublicKey& to,
                                std::span<const std::uint8_t> datagram) {
  return send_plain(relay::encode_send_datagram(to, datagram));
}

}  // namespace quorvel::relay_testing

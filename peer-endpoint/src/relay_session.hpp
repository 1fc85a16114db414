#pragma once
// The client's side of one relay connection after TLS, as a pure state machine: the
// upgrade request out, the relay's answer, its challenge signed with the endpoint's key,
// the verdict, then datagrams in. Plaintext in, plaintext out and events; no I/O, no time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/peer/error.hpp"
#include "quorvel/peer/keys.hpp"
#include "quorvel/relay/frame.hpp"
#include "quorvel/relay/frame_decoder.hpp"

namespace quorvel::peer::detail {

class RelaySession {
 public:
  // What the relay's frames come to. Called from inside feed(); the spans live as long as
  // the call.
  struct Events {
    virtual ~Events() = default;
    virtual void registered() = 0;
    virtual void datagram(const PublicKey& from, std::span<const std::uint8_t> bytes) = 0;
    virtual void peer_gone(const PublicKey& key) = 0;
  };

  // `key` must outlive the session.
  explicit RelaySession(const SecretKey& key) : key_(key) {}

  // The upgrade request for the relay's Host header text, with the access key when there
  // is one; nothing when they cannot be written as header values.
  static std::optional<std::string> upgrade_request(const std::string& host_header,
                                                    const std::optional<std::string>& token);

  // The TLS session's channel binding, which the answer to the challenge signs. Given once
  // the handshake is done, before the first feed().
  void bind_to(const relay::ChannelBinding& binding) { binding_ = binding; }

  // Takes plaintext from the relay. An error ends the session: relay_unauthorized for a
  // 401, relay_refused for any other answer (a 503 says "the relay is full"), a Refused
  // frame or broken frames.
  Result<> feed(std::span<const std::uint8_t> bytes, Events& events);
  // Moves what the session has to send (ClientAuth) into `out`.
  void take_output(std::vector<std::uint8_t>& out);
  bool registered() const { return phase_ == Phase::registered; }
  // What ended the session, for the logs (a status code, the relay's reason, a frame
  // error); never holds the access key.
  const std::string& detail() const { return detail_; }
  // Whether the relay itself said no (an answer other than 101, a Refused frame), as
  // opposed to bytes that broke the protocol.
  bool answered() const { return answered_; }

 private:
  enum class Phase { awaiting_answer, awaiting_challenge, awaiting_verdict, registered, ended };
  Result<> read_answer(Events& events);
  Result<> read_frames(Events& events);
  Result<> take_frame(const relay::Frame& frame, Events& events);
  Result<> end(EndpointError error, std::string detail);

  const SecretKey& key_;
  std::optional<relay::ChannelBinding> binding_;
  Phase phase_ = Phase::awaiting_answer;
  std::string answer_;
  relay::FrameDecoder decoder_;
  std::vector<std::uint8_t> output_;
  std::string detail_;
  bool answered_ = false;
};

}  // namespace quorvel::peer::detail

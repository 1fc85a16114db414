/*
 * Pins the codes, names and sentences of the endpoint's errors and the answer of a resolver that
 * cannot resolve, all without binding an endpoint. The error test walks one table and compares
 * each built error with its expected values. The resolver test runs each lookup coroutine to its
 * end with rt::run_task, so no rt::Runtime is needed. Sentences are compared character for
 * character, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include "quorvel/peer/error.hpp"
#include "quorvel/peer/resolver.hpp"
#include "quorvel/rt/run_task.hpp"

namespace quorvel::peer {
namespace {

// The daemon maps codes by their names and shows the sentences unchanged: each constructor
// is pinned to its code, the code's name and its exact text.
TEST(PeerErrors, EachConstructorGivesItsCodeNameAndSentence) {
  // The code and its name are written out separately so that two mistakes can be told apart: a
  // constructor that sets the wrong code fails the first check, and a wrong name in code_name
  // fails the second.
  struct Row {
    EndpointError built;
    ErrorCode code;
    std::string_view name;
    std::string_view sentence;
  };
  using E = EndpointError;
  using C = ErrorCode;
  // The loop below sees only what is listed here, so a new constructor is covered once it has a
  // row of its own. Columns are filled by position: name and sentence have the same type, and
  // swapping them would still compile.
  const Row table[] = {
      {E::invalid_bind_address(), C::invalid_bind_address, "invalid_bind_address",
       "The bind address cannot be used for the endpoint."},
      {E::bind_failed(), C::bind_failed, "bind_failed",
       "Could not bind the endpoint's UDP socket."},
      {E::network_monitor_failed(), C::network_monitor_failed, "network_monitor_failed",
       "Could not start the endpoint's network monitor."},
      {E::endpoint_closed(), C::endpoint_closed, "endpoint_closed", "The endpoint is closed."},
      {E::unsupported_address_family(), C::unsupported_address_family, "unsupported_address_family",
       "The endpoint has no socket for the address family of the peer."},
      {E::connect_failed(), C::connect_failed, "connect_failed",
       "Could not start a connection to the peer."},
      {E::connection_refused(), C::connection_refused, "connection_refused",
       "The peer refused the connection."},
      {E::handshake_failed(), C::handshake_failed, "handshake_failed",
       "The encrypted handshake failed."},
      {E::handshake_timed_out(), C::handshake_timed_out, "handshake_timed_out",
       "The encrypted handshake did not finish in time."},
      {E::peer_key_mismatch(), C::peer_key_mismatch, "peer_key_mismatch",
       "The peer's key is not the key of the endpoint that was dialled."},
      {E::protocol_mismatch(), C::protocol_mismatch, "protocol_mismatch",
       "The peer does not accept the requested application protocol."},
      {E::connection_closed(), C::connection_closed, "connection_closed",
       "The connection is closed."},
      {E::stream_reset(), C::stream_reset, "stream_reset", "The peer reset the stream."},
      {E::stream_stopped(), C::stream_stopped, "stream_stopped",
       "The peer stopped reading the stream."},
      {E::stream_finished(), C::stream_finished, "stream_finished",
       "The stream was already finished."},
      {E::invalid_endpoint_id(), C::invalid_endpoint_id, "invalid_endpoint_id",
       "An endpoint identifier is 64 lowercase hexadecimal digits."},
      {E::invalid_socket_address(), C::invalid_socket_address, "invalid_socket_address",
       "The text is not an IP socket address."},
      {E::invalid_relay_url(), C::invalid_relay_url, "invalid_relay_url",
       "The text is not a relay URL."},
      {E::relay_not_configured(), C::relay_not_configured, "relay_not_configured",
       "The endpoint has no relay of that URL."},
      {E::relay_unreachable(), C::relay_unreachable, "relay_unreachable",
       "Could not reach the relay."},
      {E::relay_certificate_rejected(), C::relay_certificate_rejected, "relay_certificate_rejected",
       "The relay's certificate is not trusted for its host name."},
      {E::relay_ca_file_unreadable(), C::relay_ca_file_unreadable, "relay_ca_file_unreadable",
       "The relay's CA file cannot be read."},
      {E::relay_unauthorized(), C::relay_unauthorized, "relay_unauthorized",
       "The relay refused the access key."},
      {E::relay_refused(), C::relay_refused, "relay_refused", "The relay refused the connection."},
      {E::relay_connection_lost(), C::relay_connection_lost, "relay_connection_lost",
       "The connection to the relay was lost."},
      {E::relay_peer_absent(), C::relay_peer_absent, "relay_peer_absent",
       "The peer is not registered at the relay."},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all the
  // rows that differ. The row's name is added where the failure output would not show which row it
  // was.
  for (const auto& row : table) {
    EXPECT_EQ(row.built.code, row.code) << row.name;
    EXPECT_EQ(code_name(row.built.code), row.name);
    EXPECT_EQ(row.built.message, row.sentence) << row.name;
  }
}

// An endpoint built without a resolver answers every lookup with the same sentence.
TEST(PeerErrors, TheUnavailableResolverRefusesEveryLookupWithItsSentence) {
  // One constant serves all the lookups, which states the rule that the answer does not depend on
  // the record type asked for.
  constexpr std::string_view sentence = "No name resolution is configured.";
  auto resolver = unavailable_resolver();
  // A lookup returns a task that gives its result only when run; run_task drives it and hands back
  // the result. The failure arrives as a value in that result, not as an exception.
  auto v4 = rt::run_task(resolver->lookup_ipv4("relay.test"));
  // The ASSERT has to come before error() is read, because a result that holds a value has no
  // error to look at.
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().message, sentence);
  auto v6 = rt::run_task(resolver->lookup_ipv6("relay.test"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message, sentence);
  // TXT lookups are refused in the same way as address lookups, so a caller needs only one path
  // for a missing resolver.
  auto txt = rt::run_task(resolver->lookup_txt("relay.test"));
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().message, sentence);
  // A reset resolver is no more able than the first.
  auto again = rt::run_task(resolver->reset()->lookup_ipv4("relay.test"));
  // The resolver returned by reset() is used without being stored. It is a temporary that lives
  // until the end of the full expression above, which includes the whole run of the lookup.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, sentence);
}

}  // namespace
}  // namespace quorvel::peer

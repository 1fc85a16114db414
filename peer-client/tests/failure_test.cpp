/*
 * Checks the device's failures against a table with one row per constructor. Each row holds a
 * built failure beside the code and sentence expected of it, and one loop compares the members and
 * then the JSON form. A new constructor goes unchecked until it gets a row.
 */
#include "quorvel/peer_client/failure.hpp"

#include <gtest/gtest.h>

namespace quorvel::peer_client {
namespace {

// The device's tools print these as {"code","message"} and the tests that play a device
// compare them: each constructor is pinned to its code and exact sentence.
TEST(DeviceFailures, EachConstructorGivesItsCodeAndSentence) {
  // The name serves only to label a mismatch; the failure is built while the table is being
  // initialised.
  struct Row {
    const char* name;
    Failure built;
    std::string code;
    std::string sentence;
  };
  using wyr_protocol::FrameError;
  // The rows for stream_ended, unreadable_frame and network also pin text made by the error types,
  // so rewording it there fails this test. The length 70'000'000 must print as plain digits,
  // 70000000.
  const Row table[] = {
      {"answer_timed_out", Failure::answer_timed_out(), "timeout",
       "The host did not answer in time."},
      {"no_hello", Failure::no_hello(), "protocol_error", "The host did not answer with Hello."},
      {"stream_not_acknowledged", Failure::stream_not_acknowledged(), "protocol_error",
       "The host did not acknowledge the stream."},
      {"stream_ended", Failure::stream_ended(FrameError::unexpected_end()), "network_error",
       "The stream ended: frame i/o failed: unexpected end of stream"},
      {"unreadable_frame", Failure::unreadable_frame(FrameError::bad_length(70'000'000)),
       "protocol_error", "The host sent a frame this peer cannot read: bad frame length 70000000"},
      {"network", Failure::network(peer::EndpointError::connection_closed()), "network_error",
       "The connection is closed."},
      {"request_unanswered", Failure::request_unanswered(), "protocol_error",
       "The host did not answer the request."},
      {"requests_out_of_order", Failure::requests_out_of_order(), "protocol_error",
       "The host did not answer the requests in order."},
      {"pair_request_unanswered", Failure::pair_request_unanswered(), "protocol_error",
       "The host did not answer the pair request."},
      {"no_stream_open", Failure::no_stream_open(), "network_error", "No stream is open."},
      {"not_an_io_frame", Failure::not_an_io_frame(), "protocol_error",
       "The host sent a frame that is not an I/O frame."},
      {"input_frames_from_host", Failure::input_frames_from_host(), "protocol_error",
       "The host sent input frames."},
      {"stream_never_ended", Failure::stream_never_ended(), "timeout",
       "The host never ended the stream."},
      {"output_writers_ended", Failure::output_writers_ended(), "io_error",
       "The output writers ended."},
  };
  for (const auto& row : table) {
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every row that differs.
    // All rows share these lines, and only the streamed name tells which one failed.
    EXPECT_EQ(row.built.code, row.code) << row.name;
    EXPECT_EQ(row.built.message, row.sentence) << row.name;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. Whole values are compared, so an added key would fail too.
    EXPECT_EQ(row.built.to_json(), (json::Json{{"code", row.code}, {"message", row.sentence}}))
        << row.name;
  }
}

}  // namespace
}  // namespace quorvel::peer_client

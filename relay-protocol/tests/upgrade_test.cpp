/*
 * Tests both halves of the HTTP exchange that comes before the relay frames. Requests are built
 * and read back, cut short at each length, varied in ways that must be accepted, and broken in
 * ways that each have a set answer. The size limit is tried at 4,096 bytes and at one more. The
 * answers are compared with their exact text and read back as the client would, including one with
 * a frame right behind it. Most requests come from a few helpers that add headers to a valid base.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel/relay/upgrade.hpp"

namespace quorvel::relay {
namespace {

// Serves as the builder's expected output byte for byte, so header order and spelling matter here.
const std::string kGood =
    "GET /quorvel-relay HTTP/1.1\r\nHost: relay.example:8443\r\nConnection: Upgrade\r\n"
    "Upgrade: quorvel-relay/2\r\n\r\n";

// Each header passed in must bring its own line end. The one added last then forms the blank line
// that closes the request.
std::string with_headers(std::string_view request_line, std::string_view headers) {
  return std::string(request_line) + "\r\n" + std::string(headers) + "\r\n";
}

// The least that is accepted after the request line. Tests append one header to it, so a refusal
// comes from that header.
constexpr std::string_view kStandard =
    "Host: r\r\nConnection: Upgrade\r\nUpgrade: quorvel-relay/2\r\n";

// A good request padded by an extra header to exactly `size` bytes.
std::string padded_request(std::size_t size) {
  std::string request =
      with_headers("GET /quorvel-relay HTTP/1.1", std::string(kStandard) + "X-Pad: \r\n");
  // Four bytes from the end is just before the last header's line end and the blank line, so the
  // padding becomes the value of X-Pad. The size must be no smaller than the unpadded request, or
  // the subtraction wraps round to a huge count.
  request.insert(request.size() - 4, std::string(size - request.size(), 'p'));
  return request;
}

TEST(RelayUpgradeRequest, TheBuiltRequestReadsBackWithItsToken) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
  };
  // The trailing space is the delicate case: a reader that trimmed the value as it does for Host
  // would return a different token.
  const Case cases[] = {
      {"no token", std::nullopt},
      {"plain token", "s3cret-key"},
      {"token with inner and trailing spaces", "two words "},
      {"token with non-ASCII letters", "cl\xC3\xA9 \xE6\x97\xA5"},
      {"token of 256 bytes", std::string(256, 'k')},
  };
  for (const auto& c : cases) {
    // The optional string is turned into an optional view by hand. The view stays valid because
    // the cases outlive the call.
    const auto request = build_upgrade_request(
        "relay.example:8443", c.token ? std::optional<std::string_view>(*c.token) : std::nullopt);
    ASSERT_TRUE(request) << c.name;
    const auto read = read_upgrade_request(*request);
    ASSERT_TRUE(std::holds_alternative<UpgradeRequest>(read)) << c.name;
    const auto& upgrade = std::get<UpgradeRequest>(read);
    EXPECT_EQ(upgrade.host, "relay.example:8443") << c.name;
    EXPECT_EQ(upgrade.token, c.token) << c.name;
  }
  EXPECT_EQ(build_upgrade_request("relay.example:8443", std::nullopt), kGood);
}

// Line breaks would add headers, and a space, tab or control byte would not fit the field. The
// last token has only ordinary letters but takes the request past 4,096 bytes.
TEST(RelayUpgradeRequest, TheBuilderRefusesWhatWouldBreakTheHeader) {
  EXPECT_FALSE(build_upgrade_request("", std::nullopt));
  EXPECT_FALSE(build_upgrade_request("a b", std::nullopt));
  EXPECT_FALSE(build_upgrade_request("host\r\nX: y", std::nullopt));
  EXPECT_FALSE(build_upgrade_request("host", ""));
  EXPECT_FALSE(build_upgrade_request("host", "key\r\nX-Injected: 1"));
  EXPECT_FALSE(build_upgrade_request("host", "tab\there"));
  EXPECT_FALSE(build_upgrade_request("host", "del\x7f"));
  EXPECT_FALSE(build_upgrade_request("host", std::string(5000, 'k')));
}

TEST(RelayUpgradeRequest, EveryPrefixOfAGoodRequestAsksForMore) {
  // Covers the empty input and cuts in the middle of a line end, where the last byte is a lone
  // carriage return. The full length is left out because that request is complete.
  for (std::size_t n = 0; n < kGood.size(); ++n) {
    EXPECT_TRUE(std::holds_alternative<NeedMore>(read_upgrade_request(kGood.substr(0, n))))
        << "prefix of " << n << " bytes";
  }
}

TEST(RelayUpgradeRequest, HeaderDetailsThatAreAccepted) {
  // Between them the cases cover names and values in other letter case, a missing space or a tab
  // after the colon, a list with other entries, a body length of zero and bytes above 0x7F, which
  // do not count as control bytes.
  const std::string cases[] = {
      with_headers("GET /quorvel-relay HTTP/1.1",
                   "host: r\r\nconnection: keep-alive, upgrade\r\nUPGRADE: Quorvel-Relay/2\r\n"),
      with_headers("GET /quorvel-relay HTTP/1.1",
                   "Host:r\r\nConnection:\tUpgrade \r\nUpgrade: h2c, quorvel-relay/2\r\n"),
      with_headers("GET /quorvel-relay HTTP/1.1", std::string(kStandard) + "Content-Length: 0\r\n"),
      with_headers("GET /quorvel-relay HTTP/1.1", std::string(kStandard) + "X-Other: \xC3\xA9\r\n"),
  };
  for (const auto& request : cases) {
    EXPECT_TRUE(std::holds_alternative<UpgradeRequest>(read_upgrade_request(request))) << request;
  }
}

TEST(RelayUpgradeRequest, TokensAreReadFromBearerOnly) {
  struct Case {
    const char* name;
    std::string header;
    std::optional<std::string> token;
  };
  // Only white space before the scheme is dropped. The last value becomes "Bearer  x ", and after
  // the seven bytes of "Bearer " the token is " x ", with both spaces. Another scheme or a missing
  // token is no error: the request is read and the token left unset.
  const Case cases[] = {
      {"bearer", "Authorization: Bearer abc\r\n", "abc"},
      {"scheme in any case", "Authorization: bEARER abc\r\n", "abc"},
      {"another scheme", "Authorization: Basic YWJj\r\n", std::nullopt},
      {"bearer without a token", "Authorization: Bearer \r\n", std::nullopt},
      {"bare bearer", "Authorization: Bearer\r\n", std::nullopt},
      {"leading space is the header's, trailing the token's", "Authorization:   Bearer  x \r\n",
       " x "},
  };
  for (const auto& c : cases) {
    const auto read = read_upgrade_request(
        with_headers("GET /quorvel-relay HTTP/1.1", std::string(kStandard) + c.header));
    ASSERT_TRUE(std::holds_alternative<UpgradeRequest>(read)) << c.name;
    EXPECT_EQ(std::get<UpgradeRequest>(read).token, c.token) << c.name;
  }
}

TEST(RelayUpgradeRequest, EachRefusalHasItsAnswer) {
  const std::string standard(kStandard);
  struct Case {
    const char* name;
    std::string bytes;
    Answer answer;
  };
  // Strings with a NUL byte are given an explicit length, since a plain literal would end there.
  // The first cases stop before the blank line and must still be refused at once: "hello there,
  // relay" splits into three parts, but the third does not start with "HTTP/". HTTP/1.0 passes
  // that split and fails on the exact version. A folded line has no colon, and "X-A " with its
  // space is no token. The path is compared whole, so a query makes it another path.
  const Case cases[] = {
      {"binary garbage before any line end", std::string("\x16\x03\x01\x02\x00", 5),
       Answer::bad_request},
      {"a bare line feed", "GET / HTTP/1.1\n", Answer::bad_request},
      {"a first line that is no request line", "hello there, relay\r\n", Answer::bad_request},
      {"method that is no token", "G(T /quorvel-relay", Answer::bad_request},
      {"HTTP/1.0", with_headers("GET /quorvel-relay HTTP/1.0", standard), Answer::bad_request},
      {"not HTTP at all", with_headers("GET /quorvel-relay SPDY/3", standard), Answer::bad_request},
      {"two spaces in the request line", with_headers("GET  /quorvel-relay HTTP/1.1", standard),
       Answer::bad_request},
      {"no Host",
       with_headers("GET /quorvel-relay HTTP/1.1",
                    "Connection: Upgrade\r\nUpgrade: quorvel-relay/2\r\n"),
       Answer::bad_request},
      {"two Hosts", with_headers("GET /quorvel-relay HTTP/1.1", standard + "Host: s\r\n"),
       Answer::bad_request},
      {"two Authorizations",
       with_headers("GET /quorvel-relay HTTP/1.1",
                    standard + "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n"),
       Answer::bad_request},
      {"space before a colon",
       with_headers("GET /quorvel-relay HTTP/1.1", standard + "X-A : 1\r\n"), Answer::bad_request},
      {"folded header", with_headers("GET /quorvel-relay HTTP/1.1", standard + "X-A: 1\r\n 2\r\n"),
       Answer::bad_request},
      {"header line without a colon",
       with_headers("GET /quorvel-relay HTTP/1.1", standard + "X-A\r\n"), Answer::bad_request},
      {"a NUL in a header",
       with_headers("GET /quorvel-relay HTTP/1.1", standard + std::string("X-A: a\0b\r\n", 10)),
       Answer::bad_request},
      {"a declared body",
       with_headers("GET /quorvel-relay HTTP/1.1", standard + "Content-Length: 3\r\n"),
       Answer::bad_request},
      {"a chunked body",
       with_headers("GET /quorvel-relay HTTP/1.1", standard + "Transfer-Encoding: chunked\r\n"),
       Answer::bad_request},
      {"bytes after the headers", kGood + "x", Answer::bad_request},
      {"another path", with_headers("GET /other HTTP/1.1", standard), Answer::not_found},
      {"a query on the path", with_headers("GET /quorvel-relay?x=1 HTTP/1.1", standard),
       Answer::not_found},
      {"another method", with_headers("POST /quorvel-relay HTTP/1.1", standard),
       Answer::method_not_allowed},
      {"no Upgrade",
       with_headers("GET /quorvel-relay HTTP/1.1", "Host: r\r\nConnection: Upgrade\r\n"),
       Answer::upgrade_required},
      {"another Upgrade",
       with_headers("GET /quorvel-relay HTTP/1.1",
                    "Host: r\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"),
       Answer::upgrade_required},
      {"the previous protocol version",
       with_headers("GET /quorvel-relay HTTP/1.1",
                    "Host: r\r\nConnection: Upgrade\r\nUpgrade: quorvel-relay/1\r\n"),
       Answer::upgrade_required},
      {"Upgrade without Connection: upgrade",
       with_headers("GET /quorvel-relay HTTP/1.1",
                    "Host: r\r\nConnection: keep-alive\r\nUpgrade: quorvel-relay/2\r\n"),
       Answer::upgrade_required},
      {"4,096 bytes without an end",
       "GET /quorvel-relay HTTP/1.1\r\nX-Long: " + std::string(4096, 'a'),
       Answer::header_fields_too_large},
      {"headers ending one byte past the limit", padded_request(4097),
       Answer::header_fields_too_large},
  };
  for (const auto& c : cases) {
    const auto read = read_upgrade_request(c.bytes);
    // Stops the test if the reader gave NeedMore or a request, because std::get would throw on the
    // wrong alternative.
    ASSERT_TRUE(std::holds_alternative<Answer>(read)) << c.name;
    EXPECT_EQ(std::get<Answer>(read), c.answer) << c.name;
  }
}

// Pairs with the 4,097-byte case above: the limit counts the whole request with its blank line,
// and reaching it exactly is allowed.
TEST(RelayUpgradeRequest, ARequestOfExactlyTheLimitIsRead) {
  const auto request = padded_request(4096);
  ASSERT_EQ(request.size(), 4096u);
  EXPECT_TRUE(std::holds_alternative<UpgradeRequest>(read_upgrade_request(request)));
}

TEST(RelayUpgradeAnswers, AnswersHaveTheirExactText) {
  EXPECT_EQ(answer_text(Answer::switching_protocols),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Upgrade: quorvel-relay/2\r\n\r\n");
  EXPECT_EQ(answer_text(Answer::unauthorized),
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer_text(Answer::header_fields_too_large),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // An answer added to the enum has to be added here by hand to be covered by the loop.
  const Answer all[] = {Answer::switching_protocols, Answer::bad_request,
                        Answer::unauthorized,        Answer::not_found,
                        Answer::method_not_allowed,  Answer::request_timeout,
                        Answer::upgrade_required,    Answer::header_fields_too_large,
                        Answer::service_unavailable};
  for (const auto answer : all) {
    // Each answer reads back on the client's side as its own status, whole.
    const auto text = answer_text(answer);
    // Two layers are checked: whether the bytes are an answer at all, and whether that answer is
    // complete.
    const auto read = read_upgrade_answer(text);
    ASSERT_TRUE(read && std::holds_alternative<AnswerRead>(*read)) << text;
    // The enum values are the HTTP status codes themselves, so the cast gives the number the
    // client should read. The second field is the length of the whole text.
    EXPECT_EQ(std::get<AnswerRead>(*read), (AnswerRead{static_cast<int>(answer), text.size()}));
  }
  EXPECT_EQ(reason_phrase(Answer::service_unavailable), "Service Unavailable");
  EXPECT_EQ(reason_phrase(Answer::method_not_allowed), "Method Not Allowed");
}

TEST(RelayUpgradeAnswers, TheClientReadsTheAnswerAndLeavesTheFramesAfterIt) {
  const std::string answer(answer_text(Answer::switching_protocols));
  // The five bytes are the header of a challenge frame with a 32-byte payload. The explicit length
  // keeps its zero bytes.
  const std::string with_frame = answer + std::string("\x01\x00\x00\x00\x20", 5);
  const auto read = read_upgrade_answer(with_frame);
  ASSERT_TRUE(read && std::holds_alternative<AnswerRead>(*read));
  // The count stops at the blank line, so the caller knows where the first frame begins and can
  // hand the rest to the frame decoder.
  EXPECT_EQ(std::get<AnswerRead>(*read).consumed, answer.size());
  // A partial answer is a value holding NeedMore, not an error, at each length from zero up to one
  // byte short.
  for (std::size_t n = 0; n < answer.size(); ++n) {
    const auto partial = read_upgrade_answer(answer.substr(0, n));
    ASSERT_TRUE(partial);
    EXPECT_TRUE(std::holds_alternative<NeedMore>(*partial)) << n;
  }
  // These can never become an answer, so they give an error instead of a wait: another protocol, a
  // status with a letter, a status of four digits, and 4,096 bytes with no end of headers.
  EXPECT_FALSE(read_upgrade_answer("SSH-2.0-OpenSSH\r\n\r\n"));
  EXPECT_FALSE(read_upgrade_answer("HTTP/1.1 1x1 Switching\r\n\r\n"));
  EXPECT_FALSE(read_upgrade_answer("HTTP/1.1 1011 Switching\r\n\r\n"));
  EXPECT_FALSE(read_upgrade_answer(std::string(4096, 'H')));
}

}  // namespace
}  // namespace quorvel::relay

/*
 * Checks the steps that turn received bytes into an answer, working on plain strings without a
 * connection. request_complete decides whether reading can stop, using declared_length where the
 * headers give a usable one; body_text cuts the body out, and parse_pair_body reads the three
 * strings from it. read_request yields either a body to submit or the finished invalid-body
 * answer, and answer_submission and http form the response after a submission. The tests are
 * tables of inputs whose names appear in a failure message.
 */
#include "agentd/pair_http/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace agentd::pair_http {
namespace {

const std::string kBody = R"({"token":"t","name":"Phone","device_id":"d"})";

enum class Length { declared, undeclared };

// Leaving the length undeclared produces a request whose end must be judged from the body. When
// declared, the length covers everything passed as body, including any blank line or trailing text
// in it.
std::string post(std::string_view body, Length length = Length::declared) {
  std::string request = "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (length == Length::declared)
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + std::string(body);
}

TEST(PairBody, ReadsTheThreeStringsFromAnObjectOrAnArray) {
  const PairBody expected{"t", "Phone", "d"};
  struct Case {
    const char* name;
    std::string text;
    std::optional<PairBody> body;
  };
  // An object may have its members in any order and may carry unknown ones, while an array is read
  // by position and must have exactly three strings. A repeated member is an error and does not
  // let the last value win, and nothing except white space may follow the value.
  const Case cases[] = {
      {"object", kBody, expected},
      {"other order", R"({"device_id":"d","name":"Phone","token":"t"})", expected},
      {"unknown member ignored", R"({"token":"t","extra":[1,2],"name":"Phone","device_id":"d"})",
       expected},
      {"white space around", " \r\n\t" + kBody + " \n", expected},
      {"array in declared order", R"(["t","Phone","d"])", expected},
      {"array of two", R"(["t","Phone"])", std::nullopt},
      {"array of four", R"(["t","Phone","d","e"])", std::nullopt},
      {"array with a number", R"(["t",1,"d"])", std::nullopt},
      {"missing member", R"({"token":"t","name":"Phone"})", std::nullopt},
      {"member twice", R"({"token":"t","token":"u","name":"Phone","device_id":"d"})", std::nullopt},
      {"value not a string", R"({"token":"t","name":null,"device_id":"d"})", std::nullopt},
      {"text after the object", kBody + "x", std::nullopt},
      {"two objects", kBody + kBody, std::nullopt},
      {"a string", R"("t")", std::nullopt},
      {"not JSON", "token=t&name=Phone", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pair_body(c.text), c.body) << c.name;
  }
}

TEST(RequestBody, IsTheTextBetweenTheFirstAndTheNextBlankLine) {
  struct Case {
    const char* name;
    std::string received;
    std::string body;
  };
  // A missing blank line gives an empty body, not an error. Where a length is declared, the body
  // ends at whichever comes first: that length, the next blank line or the end of what arrived. A
  // length of 9 with {x} and a blank line behind it therefore still gives {x}.
  const Case cases[] = {
      {"to the end", "POST / HTTP/1.1\r\nA: b\r\n\r\n{x}", "{x}"},
      {"up to a second blank line", "POST / HTTP/1.1\r\n\r\n{x}\r\n\r\nmore", "{x}"},
      {"no blank line", "POST / HTTP/1.1\r\nA: b\r\n{x}", ""},
      {"bare line feeds are no blank line", "POST / HTTP/1.1\n\n{x}", ""},
      {"nothing after the blank line", "GET /pair HTTP/1.1\r\n\r\n", ""},
      {"request line and headers not examined", "anything at all\r\n\r\n{x}", "{x}"},
      {"ill-formed bytes replaced", "P\r\n\r\n\"\xFF\"", "\"\xEF\xBF\xBD\""},
      {"a declared length ends it", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n{x}GET / HTTP/1.1",
       "{x}"},
      {"a blank line within the declared length ends it",
       "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n{x}\r\n\r\nmore", "{x}"},
      {"a declared length beyond what arrived", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n{x}",
       "{x}"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_text(c.received), c.body) << c.name;
  }
}

TEST(RequestComplete, WaitsForTheHeadersAndTheDeclaredBody) {
  const std::string whole = post(kBody);
  struct Case {
    const char* name;
    std::string received;
    bool complete;
  };
  // With a usable length, the byte count decides and the body's content does not matter. Without
  // one, the request is complete if the body is empty, is valid, or is closed by a blank line. The
  // cut at 60 leaves 20 of the 44 body bytes, since the headers without a length take 40. With
  // lengths 1 and 2, the two bytes "ab" would satisfy either, so the expected false shows that
  // neither is used.
  const Case cases[] = {
      {"headers only, body declared", whole.substr(0, whole.find("\r\n\r\n") + 4), false},
      {"headers cut short", whole.substr(0, 20), false},
      {"body half there", whole.substr(0, whole.size() - 10), false},
      {"whole body", whole, true},
      {"more than declared", whole + "extra", true},
      {"declared zero", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"header name in other case", "POST / HTTP/1.1\r\ncontent-LENGTH:  3 \r\n\r\nabc", true},
      {"no length, valid body", post(kBody, Length::undeclared), true},
      {"no length, body half there", post(kBody, Length::undeclared).substr(0, 60), false},
      {"no length, no body", "GET /pair HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"unreadable length, no body", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", true},
      {"no length, body closed by a blank line", post("junk\r\n\r\n", Length::undeclared), true},
      {"unreadable length counts as none", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n{", false},
      {"disagreeing lengths count as none",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false},
      {"nothing yet", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_complete(c.received), c.complete) << c.name;
  }
}

TEST(RequestComplete, ReadsTheDeclaredLengthStrictly) {
  // The headers are passed without their closing blank line, so the last header has to be read up
  // to the end of the text.
  EXPECT_EQ(declared_length("POST / HTTP/1.1\r\nContent-Length: 42"), 42u);
  // Repeated lengths are accepted when they agree, whatever the case of the header name; the
  // result is the value itself, not a sum.
  EXPECT_EQ(declared_length("POST / HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 4"), 4u);
  EXPECT_EQ(declared_length("POST / HTTP/1.1\r\nContent-Length: -1"), std::nullopt);
  EXPECT_EQ(declared_length("POST / HTTP/1.1\r\nContent-Length: 1e3"), std::nullopt);
  EXPECT_EQ(declared_length("POST / HTTP/1.1\r\nContent-Length:"), std::nullopt);
  // The number is larger than an unsigned 64-bit value can hold. It must count as no length, since
  // a wrapped value would end the body at an arbitrary place.
  EXPECT_EQ(declared_length("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999"),
            std::nullopt);
  // The request line is not a header, whatever it holds.
  EXPECT_EQ(declared_length("Content-Length: 5\r\nHost: x"), std::nullopt);
}

TEST(ReadRequest, GivesTheBodyToSubmitOrTheInvalidBodyAnswer) {
  const std::optional<PairBody> body = PairBody{"t", "Phone", "d"};
  const std::string whole = post(kBody);
  struct Case {
    const char* name;
    std::string received;
    std::optional<PairBody> submitted;  // nullopt: the invalid-body answer
  };
  // In the second case the declared length of 56 includes the trailing text, but the body ends at
  // the blank line after its 44 bytes. In the third it is the declared length that keeps the
  // following request out of the JSON text. Cutting one byte off removes the closing brace, so the
  // text no longer parses.
  const Case cases[] = {
      {"valid post", whole, body},
      {"valid body before a second blank line", post(kBody + "\r\n\r\ntrailing"), body},
      {"valid post with a second request behind it", whole + post("not json"), body},
      {"plain get", "GET /pair HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt},
      {"not JSON", post("not json"), std::nullopt},
      {"body cut short", whole.substr(0, whole.size() - 1), std::nullopt},
      {"nothing read", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto outcome = read_request(c.received);
    if (c.submitted) {
      // ASSERT ends the test here, because std::get on the other alternative would throw instead
      // of naming the failed case.
      ASSERT_TRUE(std::holds_alternative<PairBody>(outcome)) << c.name;
      EXPECT_EQ(std::get<PairBody>(outcome), *c.submitted) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<Answer>(outcome)) << c.name;
      EXPECT_EQ(std::get<Answer>(outcome), invalid_body_answer()) << c.name;
    }
  }
}

// Texts are compared byte for byte, so the order of the members counts: the fixed invalid-body
// text starts with "ok", while json_error puts "message" first. In the last check the accented
// letter takes two bytes, which makes the JSON 27 bytes long but 26 characters.
TEST(Answers, AreTheExactJsonTextsAndHttpResponses) {
  EXPECT_EQ(invalid_body_answer(), (Answer{400, R"({"ok":false,"message":"invalid pair body"})"}));
  EXPECT_EQ(accepted_answer(), (Answer{200, R"({"ok":true})"}));
  EXPECT_EQ(json_error("Say \"hi\"\n"), R"({"message":"Say \"hi\"\n","ok":false})");

  // The error's message reaches the device, while its code does not appear in the body.
  const auto refused =
      answer_submission(std::unexpected(types::TesselError::create("unauthorized", "No.")));
  EXPECT_EQ(refused, (Answer{401, R"({"message":"No.","ok":false})"}));
  // An empty request is enough here, as the accepted answer contains nothing from the recorded
  // request.
  EXPECT_EQ(answer_submission(types::PairRequest{}), accepted_answer());

  EXPECT_EQ(http(200, R"({"ok":true})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n{\"ok\":true}");
  // The 19 characters run up to the carriage return, so the check also fails if the reason text
  // after the status is longer than "Error".
  EXPECT_EQ(http(401, "{}").substr(0, 19), "HTTP/1.1 401 Error\r");
  EXPECT_EQ(http(400, "{}").substr(0, 19), "HTTP/1.1 400 Error\r");
  // The length counts bytes, not characters.
  EXPECT_NE(http(401, json_error("\xC3\xA9")).find("Content-Length: 27\r\n"), std::string::npos);
}

}  // namespace
}  // namespace agentd::pair_http

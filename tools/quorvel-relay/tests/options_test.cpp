/*
 * Checks how command line arguments become Options: values given, defaults, the derived share per
 * source, and refusals. The tests call parse_options directly, so no relay is started and no file
 * named here needs to exist.
 */
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "options.hpp"
#include "quorvel/text/ip_endpoint.hpp"

namespace quorvel::relay_server {
namespace {

// Lets a test write its arguments as a braced list; the vector gives parse_options the contiguous
// sequence it reads.
std::expected<Options, std::string> parse(std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> list(args);
  return parse_options(list);
}

TEST(RelayOptions, TheFullCommandLineIsRead) {
  const auto options =
      parse({"--cert", "c.pem", "--key", "k.pem", "--listen", "127.0.0.1:0", "--listen",
             "[::1]:8443", "--access-key-file", "keys", "--max-clients", "5",
             "--max-clients-per-source", "3", "--rate", "1000"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->cert_file, "c.pem");
  EXPECT_EQ(options->key_file, "k.pem");
  // An ASSERT, because the lines below index the list. Repeating --listen adds an endpoint and
  // keeps their order.
  ASSERT_EQ(options->listen.size(), 2u);
  EXPECT_EQ(text::endpoint_text(options->listen[0]), "127.0.0.1:0");
  EXPECT_EQ(text::endpoint_text(options->listen[1]), "[::1]:8443");
  EXPECT_EQ(options->access_key_file, "keys");
  EXPECT_EQ(options->max_clients, 5u);
  EXPECT_EQ(options->max_clients_per_source, 3u);
  EXPECT_EQ(options->rate_bytes_per_second, 1000u);

  const auto defaults = parse({"--cert", "c", "--key", "k", "--listen", "0.0.0.0:443"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->max_clients, 10000u);
  // An eighth of the default 10000 clients.
  EXPECT_EQ(defaults->max_clients_per_source, 1250u);
  EXPECT_EQ(defaults->rate_bytes_per_second, 8u * 1024 * 1024);
  EXPECT_FALSE(defaults->access_key_file);
}

// The default share is an eighth, raised to 64 and then cut to the total. For 100000 clients that
// is 12500; for 100 the eighth is 12, so 64; for 10 the 64 is cut to 10. A given value skips the
// minimum, so 7 stays 7, but 500 of 100 is still cut to 100.
TEST(RelayOptions, EachSourcesShareOfTheClientsIsAnEighthAtLeast64AndAtMostAll) {
  struct Case {
    const char* max_clients;
    const char* per_source;  // nothing: the default
    std::size_t share;
  };
  for (const auto& [max_clients, per_source, share] : {
           Case{"100000", nullptr, 12500},
           Case{"100", nullptr, 64},
           Case{"10", nullptr, 10},
           Case{"100", "7", 7},
           Case{"100", "500", 100},
       }) {
    std::vector<std::string_view> args = {"--cert",   "c",           "--key",         "k",
                                          "--listen", "127.0.0.1:1", "--max-clients", max_clients};
    if (per_source) {
      args.push_back("--max-clients-per-source");
      args.push_back(per_source);
    }
    const auto options = parse_options(args);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->max_clients_per_source, share)
        << max_clients << " clients, " << (per_source ? per_source : "the default");
  }
}

// After the empty line, each case has one fault: a required option or a value missing, a host name
// where an address is needed, no port, a port above 65535, IPv6 without brackets, a zero or
// negative number, an unknown option.
TEST(RelayOptions, BadCommandLinesAreRefused) {
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"--cert", "c", "--key", "k"},
      {"--cert", "c", "--listen", "127.0.0.1:1"},
      {"--cert", "c", "--key", "k", "--listen"},
      {"--cert", "c", "--key", "k", "--listen", "localhost:443"},
      {"--cert", "c", "--key", "k", "--listen", "127.0.0.1"},
      {"--cert", "c", "--key", "k", "--listen", "127.0.0.1:65536"},
      {"--cert", "c", "--key", "k", "--listen", "::1:443"},
      {"--cert", "c", "--key", "k", "--listen", "127.0.0.1:1", "--max-clients", "0"},
      {"--cert", "c", "--key", "k", "--listen", "127.0.0.1:1", "--rate", "-5"},
      {"--cert", "c", "--key", "k", "--listen", "127.0.0.1:1", "--max-clients-per-source", "0"},
      {"--cert", "c", "--key", "k", "--listen", "127.0.0.1:1", "--verbose", "yes"},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(parse_options(args)) << fmt::format("{}", fmt::join(args, " "));
  }
}

}  // namespace
}  // namespace quorvel::relay_server

// The URL parser and the relay rules against Node's WHATWG URL implementation.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tessel_network/relay_url.hpp"
#include "tessel_network/url.hpp"

namespace tessel_network {
namespace {

const std::vector<std::string> kInputs = {
    "https://relay.example.com/",
    "https://relay.example.com",
    "HTTPS://Relay.EXAMPLE.com:443",
    "https://relay.example.com:8443/",
    "https://relay.example.com:0443/",
    "https://relay.example.com:/",
    "https://bücher.example/",
    "https://ＥＸＡＭＰＬＥ．com/",
    "https://%72elay.example.com/",
    "https://192.168.1.10:7842/",
    "https://0xC0.0250.1.10/",
    "https://3232235786/",
    "https://[2001:DB8:0:0:0:0:0:1]:8443/",
    "https://[::ffff:10.0.0.1]/",
    "https:\\\\relay.example.com\\",
    "https:relay.example.com",
    "https:////relay.example.com/",
    "https://relay.example.com/.",
    "https://relay.example.com/a/..",
    "https://relay.exa\tmple.com/",
    "https://:@relay.example.com/",
    "https://relay.example.com./",
    "https://-relay-.example.com/",
    " https://relay.example.com/",
    "https://relay.example.com/ ",
    "\u00A0https://relay.example.com/",
    "http://relay.example.com/",
    "wss://relay.example.com:443/",
    "ws://relay.example.com:80/x",
    "HTTP://a.b:80/",
    "https://user@relay.example.com/",
    "https://:secret@relay.example.com/",
    "https://user:secret@relay.example.com/",
    "https://a@b@relay.example.com/",
    "https://a:b:c@relay.example.com/",
    "https://us er@relay.example.com/",
    "https://relay.example.com/?",
    "https://relay.example.com/?a=1&b= 2'\"",
    "https://relay.example.com/#",
    "https://relay.example.com/#a b`<>",
    "https://relay.example.com/relay",
    "https://relay.example.com//",
    "https://relay.example.com/%2e%2e/x",
    "https://relay.example.com/a/%2E/b/.%2e/c",
    "https://relay.example.com/ä b{}|^",
    "https://relay.example.com:65535/",
    "https://relay.example.com:65536/",
    "https://relay.example.com:8x/",
    "https://rel ay.example.com/",
    "https://relay<example.com/",
    "https://relay%25example.com/",
    "https://%00relay.example.com/",
    "https://xn--a.example/",
    "https://xn--bcher-kva.example/",
    "https://XN--BCHER-KVA.example/",
    "https://[::1/",
    "https://[::1::2]/",
    "https://[1.2.3.4]/",
    "https://[::1.2.3.4]/",
    "https://[1:2:3:4:5:6:1.2.3.4]/",
    "https://[1:2:3:4:5:6:7:1.2.3.4]/",
    "https://[0:0:0:0:0:0:0:0]/",
    "https://[1:0:0:2:0:0:0:3]/",
    "https://[1::2:0:0:3]/",
    "https://[::]/",
    "https://[1:2:3:4:5:6:7::]/",
    "https://[::01.2.3.4]/",
    "https://1.2.3.4.5/",
    "https://256.256.256.256/",
    "https://0x100000000/",
    "https://1.2.3.4./",
    "https://1.2.3.09/",
    "https://0x/",
    "https://1.0x/",
    "https://a.0x/",
    "https://a.1/",
    "https://a.09/",
    "https://relay.example.com:443@/",
    "",
    "https://",
    "https:///",
    "https://?",
    "https://#",
    "relay.example.com",
    "//relay.example.com/",
    "ftp://relay.example.com/",
    "mailto:a@b",
    "https://日本.jp/",
    "https://a\u200db.example/",
    "https://\u0627\u0644.example/",
    "https://a\u00ADb.example/",
    "https://fa\u00DF.de/",
    "https://\u2488.com/",
    "https://a..b/",
    "https://.a/",
    "https://a_b.example/",
    "https://a*b.example/",
    "\x01https://relay.example.com/\x1f",
};

std::string run_node(const std::filesystem::path& input_file) {
  const std::string command =
      std::string("node ") + TESSEL_URL_ORACLE_SCRIPT + " " + input_file.string();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

TEST(UrlOracle, ParsesAndCanonicalisesAsNodesUrlImplementation) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const auto folder =
      std::filesystem::temp_directory_path() / ("tessel-url-oracle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto input_file = folder / "inputs.json";
  std::ofstream(input_file) << nlohmann::json(kInputs).dump();
  const std::string output = run_node(input_file);
  std::filesystem::remove_all(folder);
  const auto answers = nlohmann::json::parse(output);
  ASSERT_EQ(answers.size(), kInputs.size());

  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    SCOPED_TRACE(kInputs[i]);
    const auto& answer = answers[i];
    const auto ours = parse_url(kInputs[i]);
    if (answer["href"].is_null()) {
      EXPECT_EQ(ours, std::nullopt) << ours->serialize();
    } else {
      const auto href = answer["href"].get<std::string>();
      const bool special = href.starts_with("http:") || href.starts_with("https:") ||
                           href.starts_with("ws:") || href.starts_with("wss:");
      if (special) {
        ASSERT_TRUE(ours.has_value()) << href;
        EXPECT_EQ(ours->serialize(), href);
      } else {
        EXPECT_EQ(ours, std::nullopt);
      }
    }
    const auto canonical = canonical_relay_url(kInputs[i]);
    if (answer["canonical"].is_null()) {
      EXPECT_EQ(canonical, std::nullopt);
    } else {
      EXPECT_EQ(canonical, answer["canonical"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace tessel_network

/*
 * Checks the rules that guard the panel's page: the content security policy built from script
 * hashes, the files served with it, and the page addresses allowed to post messages. It uses the
 * embedded panel files themselves, so the policy sent with the page is compared with one built
 * from their own hashes. The last test covers the command line argument that starts the
 * application in the background.
 */
#include "agent_tessel_desktop_lib/page_policy.hpp"

#include <gtest/gtest.h>

#include "agent_tessel_desktop_lib/run.hpp"

namespace agent_tessel_desktop_lib {
namespace {

TEST(PagePolicy, AddsEachScriptHashToScriptSrcOnly) {
  // The hashes contain the base64 characters +, / and =, which must reach the policy unescaped and
  // in the given order.
  const std::string_view hashes[] = {"AbC+/=", "xyz="};
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; connect-src 'none'; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AbC+/=' 'sha256-xyz='; "
            "object-src 'none'; base-uri 'none'; frame-src 'none'");
  EXPECT_EQ(content_security_policy({}),
            "default-src 'self'; connect-src 'none'; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "object-src 'none'; base-uri 'none'; frame-src 'none'");
}

TEST(PagePolicy, OnlyTheHtmlPageCarriesThePolicy) {
  const auto page = serve_page(embed::panel_files(), "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  ASSERT_EQ(page->headers.size(), 1u);
  EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(page->headers[0].second, content_security_policy(embed::panel_files().script_hashes));
  // Without this check the comparison above would also hold for an empty list of hashes.
  EXPECT_FALSE(embed::panel_files().script_hashes.empty());
  for (const auto& file : embed::panel_files().files) {
    if (file.key == "/index.html") continue;
    SCOPED_TRACE(file.key);
    const auto other = serve_page(embed::panel_files(), file.key);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->headers.empty());
  }
  EXPECT_FALSE(serve_page(embed::panel_files(), "/missing.html").has_value());
}

TEST(PagePolicy, OnlyThePanelsOwnPagesMayPost) {
  const std::pair<const char*, bool> cases[] = {
      {"quorvel://app/index.html", true},
      {"quorvel://app/", true},
      {"quorvel://app/index.html#x", true},
      {"quorvel://apps/index.html", false},
      {"quorvel://app.evil/x", false},
      {"quorvel://app", false},
      {"http://app/index.html", false},
      {"quorvel:/app/index.html", false},
      {"quorvelx://app/index.html", false},
      {"", false},
      {"about:blank", false},
  };
  for (const auto& [uri, allowed] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(is_panel_page(uri), allowed);
  }
}

TEST(StartArguments, OnlyTheExactBackgroundArgumentCounts) {
  struct Case {
    std::vector<std::string> argv;
    bool background;
  };
  const Case cases[] = {
      {{"quorvel"}, false},
      {{"quorvel", "--background"}, true},
      {{"quorvel", "x", "--background", "y"}, true},
      {{"--background"}, true},  // the program path counts
      {{"quorvel", "--Background"}, false},
      {{"quorvel", "--background=1"}, false},
      {{"quorvel", "-background"}, false},
      {{"quorvel", "--background "}, false},
  };
  for (const auto& c : cases) {
    // The pointers refer to the strings in the case, which outlive the call. Unlike main's argv,
    // this list has no closing null pointer, so only the count marks its end.
    std::vector<char*> argv;
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(started_in_background(static_cast<int>(argv.size()), argv.data()), c.background);
  }
}

}  // namespace
}  // namespace agent_tessel_desktop_lib

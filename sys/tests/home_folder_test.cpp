/*
 * Checks that a non-empty HOME wins and that an empty or unset one falls back to the user's
 * password entry. The expected entry is parsed straight from /etc/passwd, giving the lookup an
 * independent answer to match.
 */
#include "quorvel/sys/home_folder.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::sys {
namespace {

// The home field of the user's line in /etc/passwd, read without the C library.
std::string passwd_file_home(uid_t user) {
  std::ifstream in("/etc/passwd");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    // Counting from 0, the uid is field 2 and the home field 5. An empty shell after the last
    // colon yields no field, so six are enough.
    if (fields.size() >= 6 && fields[2] == std::to_string(user)) return fields[5];
  }
  return {};
}

TEST(HomeFolder, HomeWhenSetElseThePasswordDatabasesEntry) {
  const std::string recorded = passwd_file_home(::getuid());
  ASSERT_FALSE(recorded.empty()) << "no /etc/passwd line for uid " << ::getuid();
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"set", "/somewhere/else", "/somewhere/else"},
      {"empty", "", recorded},
      {"unset", std::nullopt, recorded},
  };
  for (const auto& c : cases) {
    Environment environment;
    // Without a value HOME stays absent, which is a separate case from an empty string.
    if (c.home) environment.set("HOME", *c.home);
    EXPECT_EQ(home_folder(environment), std::filesystem::path(c.expected)) << c.name;
  }
}

TEST(HomeFolder, AUserWithoutAnEntryHasNoHome) {
  constexpr uid_t unknown = 3999999999;  // an id no account of this machine uses
  ASSERT_TRUE(passwd_file_home(unknown).empty());
  EXPECT_TRUE(password_database_home(unknown).empty());
}

}  // namespace
}  // namespace quorvel::sys

/*
 * Compares fixed shared errors with their codes and sentences spelled out in full, so rewording
 * one fails here.
 */
#include "agentd/types/error.hpp"
#include "agentd/types/validate.hpp"

#include <gtest/gtest.h>

namespace agentd::types {
namespace {

TEST(SharedErrors, EachConstructorGivesItsCodeAndSentence) {
  const std::pair<TesselError, TesselError> table[] = {
      {storage_error(),
       {"storage_error",
        "Local metadata storage is unavailable. Check the application data directory."}},
      {invalid_identifier(),
       {"invalid_params", "Identifier is empty, too long or contains control characters."}},
      {invalid_name(), {"invalid_params", "Name must contain 1 to 80 printable characters."}},
  };
  for (const auto& [built, expected] : table) {
    // The sentence is printed on failure because two rows share the code "invalid_params" and
    // could not be told apart by it.
    EXPECT_EQ(built.code, expected.code) << expected.message;
    EXPECT_EQ(built.message, expected.message);
  }
}

}  // namespace
}  // namespace agentd::types

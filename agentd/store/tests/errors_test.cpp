/*
 * Pins the literal code and sentence of the store's errors, so a changed word fails here. Each
 * table row pairs what a constructor builds with the text written out by hand.
 */
#include "agentd/store/errors.hpp"

#include <gtest/gtest.h>

namespace agentd::store::errors {
namespace {

using agentd::types::TesselError;

TEST(StoreErrors, EachConstructorGivesItsCodeAndSentence) {
  const std::pair<TesselError, TesselError> table[] = {
      {unsupported_schema(),
       {"unsupported", "The local database was created by an incompatible application version."}},
      {device_not_paired(), {"not_found", "Device is not paired."}},
      {device_not_authorized(), {"unauthorized", "Device is not authorized."}},
      {permission_missing(), {"unauthorized", "The device lacks the required permission."}},
      {operation_conflict(),
       {"conflict", "Operation ID was already used for a different request."}},
      {outcome_unknown_on_lookup(),
       {"outcome_unknown",
        "A previous attempt may have executed. Query process state; do not replay automatically."}},
      {outcome_unknown_on_reserve(),
       {"outcome_unknown",
        "A previous attempt may have executed. Query process state; do not repeat with a new "
        "operation ID."}},
  };
  // Code and sentence are compared one by one. Some codes occur twice, such as "unauthorized", so
  // a code mismatch also prints the sentence to show which row failed.
  for (const auto& [built, expected] : table) {
    EXPECT_EQ(built.code, expected.code) << expected.message;
    EXPECT_EQ(built.message, expected.message);
  }
}

}  // namespace
}  // namespace agentd::store::errors

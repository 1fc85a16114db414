#include "agentd/pair_http/listener.hpp"

#include <gtest/gtest.h>

namespace agentd::pair_http::errors {
namespace {

using agentd::types::TesselError;

TEST(PairListenerErrors, EachConstructorGivesItsCodeAndSentence) {
  const std::pair<TesselError, TesselError> table[] = {
      {listener_not_opened(), {"network_error", "Could not open the pairing listener."}},
      {port_not_read(), {"network_error", "Could not read the pairing port."}},
  };
  for (const auto& [built, expected] : table) {
    EXPECT_EQ(built.code, expected.code) << expected.message;
    EXPECT_EQ(built.message, expected.message);
  }
}

}  // namespace
}  // namespace agentd::pair_http::errors

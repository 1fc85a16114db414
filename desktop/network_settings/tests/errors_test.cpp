/*
 * Checks that both error constructors give the expected code and sentence. The table holds each
 * built error beside a literal one, and the two fields are compared separately so a failure shows
 * which differs.
 */
#include "agent_tessel_desktop_lib/network_settings/errors.hpp"

#include <gtest/gtest.h>

namespace agent_tessel_desktop_lib::network_settings {
namespace {

using agentd::types::TesselError;

TEST(RelaySettingsErrors, EachConstructorGivesItsCodeAndSentence) {
  const std::pair<TesselError, TesselError> table[] = {
      {credential_error(), {"credential_error", "无法访问系统中继凭据，请解锁钥匙串后重试。"}},
      {invalid_network(), {"invalid_network", "请输入有效的 HTTPS 中继地址与访问密钥。"}},
  };
  for (const auto& [built, expected] : table) {
    EXPECT_EQ(built.code, expected.code) << expected.message;
    EXPECT_EQ(built.message, expected.message);
  }
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::network_settings

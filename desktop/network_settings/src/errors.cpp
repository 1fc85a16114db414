/*
 * Builds the two errors that the relay settings code returns, each a fixed code paired with a
 * fixed Chinese sentence, so equal failures compare as equal values.
 */
#include "agent_tessel_desktop_lib/network_settings/errors.hpp"

namespace agent_tessel_desktop_lib::network_settings {

agentd::types::TesselError credential_error() {
  return agentd::types::TesselError::create("credential_error",
                                            "无法访问系统中继凭据，请解锁钥匙串后重试。");
}

agentd::types::TesselError invalid_network() {
  return agentd::types::TesselError::create("invalid_network",
                                            "请输入有效的 HTTPS 中继地址与访问密钥。");
}

}  // namespace agent_tessel_desktop_lib::network_settings

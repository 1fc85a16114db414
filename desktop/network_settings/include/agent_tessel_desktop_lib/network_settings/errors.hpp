#pragma once
// The relay settings' failures, each with its fixed sentence.

#include "agentd/types/error.hpp"

namespace agent_tessel_desktop_lib::network_settings {

// ("credential_error", "无法访问系统中继凭据，请解锁钥匙串后重试。"): the secret store
// refused, or the stored item is not a readable record.
agentd::types::TesselError credential_error();
// ("invalid_network", "请输入有效的 HTTPS 中继地址与访问密钥。")
agentd::types::TesselError invalid_network();

}  // namespace agent_tessel_desktop_lib::network_settings

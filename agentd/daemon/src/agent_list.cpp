#include "agent_adapters/probe.hpp"
#include "agent_adapters/production_specs.hpp"
#include "agentd/daemon/daemon.hpp"
#include "agentd/daemon/errors.hpp"
#include "agentd/store/store.hpp"

namespace agentd {

quorvel::rt::Task<types::Result<std::vector<agent_adapters::AgentInfo>>> Daemon::list_agents(
    AgentListing listing) {
  auto refresh_guard = co_await refresh_lock_.lock();
  if (!refresh_guard) co_return std::unexpected(errors::operation_cancelled());
  if (is_stopping()) co_return std::unexpected(errors::shutting_down());

  if (listing == AgentListing::cached) {
    auto cached = store_->cached_agents();
    if (!cached) co_return std::unexpected(cached.error());
    if (*cached) {
      std::lock_guard state_lock(hub_->state_lock());
      {
        std::lock_guard lock(agents_cache_mutex_);
        agents_cache_ = **cached;
      }
      co_return with_running(std::move(**cached));
    }
  }

  std::vector<agent_adapters::AdapterSpec> specs;
  {
    std::lock_guard lock(specs_mutex_);
    if (agent_specs_ == AgentSpecs::from_environment)
      specs_ = production_specs(runtime_.environment);
    specs = specs_;
  }
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  const agent_adapters::ProbeOptions options{runtime_.environment};
  std::vector<agent_adapters::AgentInfo> agents;
  for (const auto& spec : specs) {
    auto info = co_await agent_adapters::probe(spec, options);
    // A caller that dropped the listing (an RPC deadline) took the probe down with it:
    // the record it left reads "timed out", and nothing of this listing may be kept.
    const bool abandoned = co_await quorvel::rt::cancelled();
    if (abandoned) co_return std::unexpected(errors::operation_cancelled());
    agents.push_back(std::move(info));
  }

  std::lock_guard state_lock(hub_->state_lock());
  if (auto cached = store_->cache_agents(agents); !cached) {
    co_return std::unexpected(cached.error());
  }
  {
    std::lock_guard lock(agents_cache_mutex_);
    agents_cache_ = agents;
  }
  hub_->emit("agent-status-changed", quorvel::json::Json::object());
  co_return with_running(std::move(agents));
}

}  // namespace agentd

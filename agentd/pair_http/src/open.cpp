#include "agentd/pair_http/open.hpp"

#include "agentd/daemon/daemon.hpp"

namespace agentd::pair_http {

quorvel::rt::Task<types::Result<std::vector<std::string>>> open(std::shared_ptr<Daemon> daemon,
                                                                OpenOptions options) {
  ListenerSetup setup;
  setup.executor = daemon->executor();
  setup.clock = &daemon->clock();
  setup.limits = options.limits;
  setup.stop = std::move(options.stop);
  setup.submit = [daemon](std::string token, std::string device_id, std::string name) {
    return daemon->submit_pair(std::move(token), std::move(device_id), std::move(name));
  };
  co_return open_listener(std::move(setup), options.route_probe);
}

}  // namespace agentd::pair_http

// A host where the kernel refuses rtnetlink sockets, as some sandboxes do, in a network
// namespace of the test's own: the start fails as a bind does, and its log says why.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "agentd/network/network_errors.hpp"
#include "ostrel/testing/netns.hpp"
#include "peer_service_fixture.hpp"
#include "quorvel/log/capture.hpp"

namespace agentd::network::service_testing {
namespace {

// From here on every thread of this process gets EACCES for socket(AF_NETLINK, ...).
bool refuse_netlink_sockets() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
  // Syscall numbers differ between architectures, so the filter checks the architecture before it
  // compares the number. In each jump the last two values are how many instructions to skip on a
  // match and on a mismatch: the first two tests skip 1 on a match, past the allow. The last skips
  // 0 on AF_NETLINK and reaches the EACCES return, or 1 for any other family and reaches the final
  // allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without this flag the kernel accepts a filter only from a process with CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // TSYNC puts the filter on threads that already run, not just the caller. If one cannot take it,
  // the call returns that thread's positive id, so only 0 counts as success.
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

class MonitorRefused : public PeerServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ostrel::testing::in_private_network_namespace())
        << "run through ostrel/testing/run-in-netns";
    PeerServiceTest::SetUp();
  }
};

TEST_F(MonitorRefused, ARefusedNetlinkSocketFailsTheStartAndItsLogNamesTheMonitor) {
  daemon();
  quorvel::log::Capture capture({"agentd::network", quorvel::log::Level::warn});
  // A seccomp filter cannot be removed, so a test run later in this process would be refused too.
  ASSERT_TRUE(refuse_netlink_sockets());
  auto started = start_server();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), bind_failed()) << "the answer stays the bind failure";
  const auto lines = capture.messages("agentd::network");
  // The find compares whole messages, so any change to the log's wording fails here.
  EXPECT_NE(std::ranges::find(lines,
                              "the encrypted endpoint did not bind: network_monitor_failed (Could "
                              "not start the endpoint's network monitor.)"),
            lines.end())
      << "the log does not name the network monitor";
}

}  // namespace
}  // namespace agentd::network::service_testing

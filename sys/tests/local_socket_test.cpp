// Abstract Unix sockets: names are unique per test run (the namespace is shared by every
// process of the network namespace), credentials are the kernel's.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/file_io.hpp"
#include "quorvel/sys/local_socket.hpp"

namespace quorvel::sys {
namespace {

std::string unique_name() {
  return "quorvel-test." + std::to_string(::getpid()) + "." +
         std::to_string(std::random_device{}());
}

constexpr auto try_again = std::errc::resource_unavailable_try_again;

TEST(LocalSocket, OneHolderPerNameBothEndsSeeTheOtherAndTheNameGoesWithItsSocket) {
  const auto name = unique_name();
  {
    auto listener = listen_abstract(name);
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ(listen_abstract(name).error(), std::errc::address_in_use);
    EXPECT_EQ(accept_connection(listener->get()).error(), try_again);

    auto client = connect_abstract(name);
    ASSERT_TRUE(client) << client.error().message();
    auto accepted = accept_connection(listener->get());
    ASSERT_TRUE(accepted) << accepted.error().message();
    for (const int fd : {client->get(), accepted->get()}) {
      auto peer = peer_credentials(fd);
      ASSERT_TRUE(peer);
      EXPECT_EQ(peer->pid, ::getpid());
      EXPECT_EQ(peer->uid, ::geteuid());
    }
    // Nothing sent yet: the wait runs out; one byte, then the end, are readable.
    EXPECT_EQ(wait_readable(client->get(), std::chrono::milliseconds(20)), false);
    const std::byte one[] = {std::byte{'1'}};
    ASSERT_EQ(send_bytes(accepted->get(), one), 1u);
    accepted->reset();
    EXPECT_EQ(wait_readable(client->get(), std::chrono::seconds(10)), true);
    std::byte got[2];
    EXPECT_EQ(read_some(client->get(), got), 1u);
    EXPECT_EQ(read_some(client->get(), got), 0u);

    // A launcher that went away: the holder's answer fails as a value, with no SIGPIPE.
    auto gone = connect_abstract(name);
    ASSERT_TRUE(gone);
    auto late = accept_connection(listener->get());
    ASSERT_TRUE(late);
    gone->reset();
    EXPECT_EQ(send_bytes(late->get(), one).error(), std::errc::broken_pipe);
  }
  EXPECT_EQ(connect_abstract(name).error(), std::errc::connection_refused);
  EXPECT_TRUE(listen_abstract(name));
}

TEST(LocalSocket, TheHolderLearnsTheUserOfAConnectingProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const auto name = unique_name();
  auto listener = listen_abstract(name);
  ASSERT_TRUE(listener);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As "nobody", who may reach any abstract name as well.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto connected = connect_abstract(name);
    if (!connected) ::_exit(3);
    std::byte got[1];
    (void)read_some(connected->get(), got);  // until the holder closes
    ::_exit(0);
  }
  ASSERT_EQ(wait_readable(listener->get(), std::chrono::seconds(10)), true);
  auto accepted = accept_connection(listener->get());
  ASSERT_TRUE(accepted);
  auto peer = peer_credentials(accepted->get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, 65534u);
  EXPECT_EQ(peer->gid, 65534u);
  EXPECT_EQ(peer->pid, child);
  accepted->reset();
  const int status = quorvel::sys::testing::wait_child_within(child, "the connecting child's exit");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LocalSocket, ANameLongerThanTheAddressIsRefused) {
  EXPECT_EQ(listen_abstract(std::string(108, 'n')).error(), std::errc::filename_too_long);
  EXPECT_EQ(connect_abstract("").error(), std::errc::filename_too_long);
}

}  // namespace
}  // namespace quorvel::sys

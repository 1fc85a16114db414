#pragma once
// What the DNS tests share: the address lists they compare, the check that a test runs
// inside the private namespaces of tests/run-with-private-dns, and tasks run on a strand
// of their own with their answers awaited in real time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "quorvel/rt/task.hpp"
#include "quorvel/sys/bounded_wait.hpp"

namespace tessel_network::dns::test {

using V4 = std::vector<asio::ip::address_v4>;
using V6 = std::vector<asio::ip::address_v6>;

// Set by tests/run-with-private-dns, where no name server off this machine can be reached.
inline bool in_private_dns() {
  return std::getenv("QUORVEL_PRIVATE_DNS") != nullptr;
}

// On a strand of its own, as every task with a time limit runs: the race against the
// clock must not run its two sides on two threads at once.
template <class T>
std::future<T> start_on_strand(const asio::any_io_executor& executor, quorvel::rt::Task<T> task) {
  return asio::co_spawn(asio::make_strand(executor), std::move(task), asio::use_future);
}

// The answer, without moving any manual clock: the time limits play no part.
template <class T>
T finish_within(std::future<T>& future, std::chrono::seconds limit) {
  return quorvel::sys::testing::get_within(future, "the resolver's answer", limit);
}

}  // namespace tessel_network::dns::test

#pragma once
// The system calls a binding makes, behind a seam so tests can make the kernel answer
// what it rarely does (another port than the one asked for, a refused option).

#include <asio/ip/udp.hpp>

#include "quorvel/sys/fd.hpp"
#include "quorvel/sys/syscall.hpp"
#include "veyra/udp/io_error.hpp"

namespace veyra::udp {

using Endpoint = asio::ip::udp::endpoint;
template <class T = void>
using SysResult = quorvel::sys::SysResult<T>;

class System {
 public:
  virtual ~System() = default;
  // A close-on-exec UDP socket of `family`.
  virtual SysResult<quorvel::sys::UniqueFd> open_socket(SocketFamily family);
  virtual SysResult<> set_recv_buffer_size(int fd, int bytes);
  virtual SysResult<> set_send_buffer_size(int fd, int bytes);
  virtual SysResult<> set_v6_only(int fd);
  virtual SysResult<> bind(int fd, const Endpoint& address);
  virtual SysResult<> set_non_blocking(int fd);
  virtual SysResult<Endpoint> local_address(int fd);

  // The kernel itself. Lives for the whole program.
  static System& real();
};

}  // namespace veyra::udp

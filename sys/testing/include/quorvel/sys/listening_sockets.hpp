#pragma once
// For tests: how many listening TCP sockets a process holds, read from /proc (its socket
// descriptors matched against the kernel's tables of listening sockets).

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quorvel::sys::testing {

// `process` is a folder of /proc: "self" or a process id.
inline std::size_t listening_tcp_sockets(const std::string& process = "self") {
  const auto proc = "/proc/" + process;
  std::set<std::string> inodes;
  if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
    while (auto* entry = ::readdir(fds)) {
      char target[128];
      const auto path = proc + "/fd/" + entry->d_name;
      const auto n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string text(target, static_cast<std::size_t>(n));
      if (text.starts_with("socket:[")) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(fds);
  }
  std::size_t count = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.contains(inode)) ++count;
    }
  }
  return count;
}

inline std::size_t listening_tcp_sockets(pid_t pid) {
  return listening_tcp_sockets(std::to_string(pid));
}

}  // namespace quorvel::sys::testing

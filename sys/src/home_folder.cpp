/*
 * Finds the user's home folder: a non-empty HOME in the given environment wins, otherwise the
 * password database entry of the real user id decides, and an empty path means neither gave one.
 */
#include "quorvel/sys/home_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quorvel::sys {

std::filesystem::path password_database_home(uid_t user) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  // A large entry (or a directory service) may need more than the suggested size.
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles while it is below 1 MiB, for example 1024, 2048, 4096; ERANGE beyond that
    // gives an empty path.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return {};
    return std::filesystem::path(found->pw_dir);
  }
}

std::filesystem::path home_folder(const Environment& environment) {
  if (auto home = environment.get("HOME"); home && !home->empty()) return *home;
  return password_database_home(::getuid());
}

}  // namespace quorvel::sys

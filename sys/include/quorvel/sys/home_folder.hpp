#pragma once
// The current user's home folder as the operating system reports it.

#include <sys/types.h>

#include <filesystem>

#include "quorvel/sys/environment.hpp"

namespace quorvel::sys {

// HOME of `environment` when it is set and not empty; otherwise the home folder that
// the password database records for the real user id; empty when neither gives one.
// Blocking (the password database may be a network service).
std::filesystem::path home_folder(const Environment& environment);

// The password database's home folder for `user`; empty when it has none.
std::filesystem::path password_database_home(uid_t user);

}  // namespace quorvel::sys

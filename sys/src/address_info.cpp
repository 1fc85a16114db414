/*
 * Repeats a blocking name lookup for as long as signals interrupt it.
 */
#include "quorvel/sys/address_info.hpp"

#include <cerrno>

namespace quorvel::sys {

int get_address_info(const char* host, const char* service, const addrinfo& hints,
                     addrinfo** results) {
  int status;
  do {
    status = ::getaddrinfo(host, service, &hints, results);
  } while (status == EAI_SYSTEM && errno == EINTR);
  return status;
}

}  // namespace quorvel::sys

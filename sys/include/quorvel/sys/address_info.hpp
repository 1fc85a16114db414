#pragma once
// getaddrinfo under the EINTR rule: a lookup the kernel interrupted (EAI_SYSTEM with
// EINTR) is asked again. Blocking: run it on the blocking pool.

#include <netdb.h>

namespace quorvel::sys {

// getaddrinfo(3)'s own status: 0, or an EAI_* code. `*results` is freed by freeaddrinfo.
int get_address_info(const char* host, const char* service, const addrinfo& hints,
                     addrinfo** results);

}  // namespace quorvel::sys

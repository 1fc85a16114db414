# Imported targets for every system library the project uses (all from Debian packages).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)

# Standalone Asio (header only) with C++20 coroutines.
add_library(quorvel_asio INTERFACE)
# Asio detects aligned allocation from a libstdc++ macro that only a standard header
# defines, so a file including Asio first chose operator new and others aligned_alloc:
# two definitions of one inline allocator (new/free mismatches under AddressSanitizer).
# Fixed here for every file.
target_compile_definitions(quorvel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(quorvel_asio INTERFACE Threads::Threads)
add_library(quorvel::asio ALIAS quorvel_asio)

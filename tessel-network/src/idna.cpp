/*
 * Converts a domain to its ASCII form with an ICU library opened at run time instead of linked.
 * The first call opens it and resolves three functions; the outcome, good or bad, stays in a
 * function-local static that later calls share. A missing library, a failed ICU call, a name error
 * that is not ignored and an empty result come out alike, as nullopt.
 */
#include "idna.hpp"

#include <unicode/uidna.h>

#include <memory>

#include "quorvel/sys/shared_library.hpp"

// ICU's functions carry its version in their names (uidna_openUTS46 is uidna_openUTS46_72).
#define TESSEL_ICU_TEXT(name) #name
// The extra macro level lets ICU's renaming macro expand before # makes text of it;
// TESSEL_ICU_TEXT used directly would yield the unversioned name.
#define TESSEL_ICU_SYMBOL(name) TESSEL_ICU_TEXT(name)

namespace tessel_network {
namespace {

// ICU and its data are opened by the first domain that needs them: most hosts never parse
// one, and the library and its tables would otherwise be mapped from the start.
struct IcuLibrary {
  decltype(&uidna_openUTS46) open_uts46;
  decltype(&uidna_nameToASCII_UTF8) name_to_ascii_utf8;
  decltype(&uidna_close) close;
};

std::optional<IcuLibrary> open_icu_library() {
  std::string error;
  void* library = quorvel::sys::open_shared_library("libicuuc.so." U_ICU_VERSION_SHORT, error);
  if (!library) return std::nullopt;
  IcuLibrary icu{};
  using quorvel::sys::resolve_symbol;
  if (!resolve_symbol(library, TESSEL_ICU_SYMBOL(uidna_openUTS46), icu.open_uts46) ||
      !resolve_symbol(library, TESSEL_ICU_SYMBOL(uidna_nameToASCII_UTF8), icu.name_to_ascii_utf8) ||
      !resolve_symbol(library, TESSEL_ICU_SYMBOL(uidna_close), icu.close)) {
    return std::nullopt;
  }
  return icu;
}

const IcuLibrary* icu_library() {
  // A failed open is remembered too, so it is not tried again in this process.
  static const std::optional<IcuLibrary> library = open_icu_library();
  return library ? &*library : nullptr;
}

}  // namespace

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const IcuLibrary* icu = icu_library();
  if (!icu) return std::nullopt;
  struct Closer {
    const IcuLibrary* icu;
    void operator()(UIDNA* idna) const { icu->close(idna); }
  };
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, Closer> idna(
      icu->open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      Closer{icu});
  if (U_FAILURE(status)) return std::nullopt;
  // A 10-byte domain gets 104 bytes of room. A result that needs more makes ICU set a failure
  // status, which ends in nullopt.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      icu->name_to_ascii_utf8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                              out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports these in info.errors without failing the status, so this mask is what turns the
  // length and hyphen checks off.
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tessel_network

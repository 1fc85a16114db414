// The preference-file readers: any bytes, as either file, give metadata or the read error of
// a missing file; every entry is keyed by its own non-empty BSD name; and a property list
// in XML reads the same after libplist turns it into binary, so the two forms are read
// alike. That comparison takes only UTF-8 XML without control characters: libplist's
// conversion changes other bytes (a NUL ends a text), and a binary list may repeat a key,
// which its XML form cannot keep. The input is parsed once and read as both files: under
// ASan, libplist's XML parse is most of an input's cost.

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/sc_plist.hpp"
#include "quorvel/text/utf8.hpp"

namespace {

using namespace ostrel::os::macos::sc;

void check(bool condition) {
  if (!condition) std::abort();
}

// What reading a missing NetworkInterfaces.plist answers.
const std::expected<SCInterfaceMap, std::error_code> missing_file =
    std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

void check_entries(const std::expected<SCInterfaceMap, std::error_code>& map) {
  if (!map) return;
  for (const auto& [name, entry] : *map) {
    check(!name.empty() && name == entry.bsd_name);
    check(entry.ipv6_dhcp != true);
  }
}

// The binary form of an XML property list; nothing when libplist does not read it.
std::optional<std::string> binary_form(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  if (!root) return std::nullopt;
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &out, &length);
  plist_free(root);
  if (!out) return std::nullopt;
  std::string converted(out, length);
  std::free(out);
  return converted;
}

// UTF-8 without control characters other than white space: libplist's conversion keeps it.
bool plain_xml_text(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return quorvel::text::is_valid_utf8(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const PropertyList list(bytes);
  const SCInterfaceMap services_read = services_of(list);
  const SCInterfaceMap interfaces_read = interfaces_of(list);
  const auto both = merge_services(services_read, interfaces_read);
  check(both.has_value());
  check_entries(both);
  const auto services = merge_services(services_read, missing_file);
  check_entries(services);
  if (!services) check(services.error() == std::errc::no_such_file_or_directory);
  const auto interfaces = merge_services({}, interfaces_read);
  check(interfaces.has_value());
  check_entries(interfaces);
  const bool binary = plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (binary || !plain_xml_text(bytes)) return 0;
  if (auto converted = binary_form(bytes)) {
    const PropertyList again(*converted);
    check(merge_services(services_of(again), interfaces_of(again)) == both);
  }
  return 0;
}

/*
 * Reads the macOS network configuration from two property lists and merges them into one map keyed
 * by device name. The preferences file yields the services, with user-given names and DHCP
 * settings; the other file yields the known interfaces. interface_metadata is the entry used by
 * the interface listing: it reads both files, parses each into a PropertyList, builds a map from
 * each and lets service values override interface values. Nodes are borrowed from their
 * PropertyList, so results are copied into strings before it goes away.
 */
#include "ostrel/sc_plist.hpp"

#include <fcntl.h>
#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "ostrel/darwin.hpp"
#include "quorvel/sys/file_io.hpp"

namespace ostrel::os::macos::sc {
namespace {

// libplist takes 32-bit lengths; the real files are a few kilobytes.
constexpr std::uint64_t max_file_bytes = 64u << 20;

// Returns null for a null dict, a missing key or a value of another type, so nested calls can
// follow a path without checking each step. The node still belongs to the tree and must not be
// freed.
plist_t member(plist_t dict, const char* key, plist_type type) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  plist_t value = plist_dict_get_item(dict, key);
  return value && plist_get_node_type(value) == type ? value : nullptr;
}

std::optional<std::string> string_member(plist_t dict, const char* key) {
  plist_t value = member(dict, key, PLIST_STRING);
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  if (!text) return std::nullopt;
  // Copied by length, so a NUL inside the text does not cut it short.
  return std::string(text, length);
}

// The dictionary's values in the file's order. Keys are not asked for: handing one out,
// libplist asserts it holds no NUL, which a binary list's UTF-16 key may hold.
std::vector<plist_t> values(plist_t dict) {
  std::vector<plist_t> out;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dict, &iter);
  if (!iter) return out;
  for (;;) {
    plist_t value = nullptr;
    plist_dict_next_item(dict, iter, nullptr, &value);
    // A null value marks the end of the dictionary. The iterator is the caller's to free, while
    // the collected nodes remain part of the tree.
    if (!value) break;
    out.push_back(value);
  }
  std::free(iter);
  return out;
}

// The answer has three states: true, false, or unset for a missing or unlisted method. An empty
// optional equals none of the strings, so a service without an IPv4 dictionary falls through to
// unset.
std::optional<bool> ipv4_dhcp_of(plist_t service) {
  auto method = string_member(member(service, "IPv4", PLIST_DICT), "ConfigMethod");
  if (method == "DHCP") return true;
  if (method == "Off" || method == "Manual") return false;
  return std::nullopt;
}

// Never answers true: a method outside the three listed, such as "Automatic", leaves the question
// open.
std::optional<bool> ipv6_dhcp_of(plist_t service) {
  auto method = string_member(member(service, "IPv6", PLIST_DICT), "ConfigMethod");
  if (method == "Off" || method == "LinkLocal" || method == "Manual") return false;
  return std::nullopt;
}

// One network service; the first service naming a device wins.
void insert_service_metadata(SCInterfaceMap& map, plist_t service) {
  plist_t interface = member(service, "Interface", PLIST_DICT);
  auto device = string_member(interface, "DeviceName");
  // Returning before the entry is built is what makes the caller's order a priority order.
  // Services without a device name cannot be matched to an interface and are dropped.
  if (!device || device->empty() || map.contains(*device)) return;
  SCInterface entry;
  entry.bsd_name = *device;
  entry.display_name = string_member(service, "UserDefinedName");
  // The service's own name takes precedence, and the interface's name only fills the gap; the type
  // below falls back from Hardware to Type in the same way.
  if (!entry.display_name) entry.display_name = string_member(interface, "UserDefinedName");
  entry.type_name = string_member(interface, "Hardware");
  if (!entry.type_name) entry.type_name = string_member(interface, "Type");
  entry.ipv4_dhcp = ipv4_dhcp_of(service);
  entry.ipv6_dhcp = ipv6_dhcp_of(service);
  map.emplace(*device, std::move(entry));
}

// The service order of the current set: its IPv4 ServiceOrder strings.
std::vector<std::string> service_order(plist_t root) {
  std::vector<std::string> order;
  auto current = string_member(root, "CurrentSet");
  constexpr std::string_view prefix = "/Sets/";
  // CurrentSet is a path: "/Sets/ABC" gives the key "ABC" in the Sets dictionary. Any other form
  // gives an empty order, and services_of then goes by file order alone.
  if (!current || !current->starts_with(prefix)) return order;
  const std::string set_id = current->substr(prefix.size());
  plist_t set = member(member(root, "Sets", PLIST_DICT), set_id.c_str(), PLIST_DICT);
  plist_t ipv4 =
      member(member(member(set, "Network", PLIST_DICT), "Global", PLIST_DICT), "IPv4", PLIST_DICT);
  plist_t array = member(ipv4, "ServiceOrder", PLIST_ARRAY);
  if (!array) return order;
  const std::uint32_t size = plist_array_get_size(array);
  for (std::uint32_t i = 0; i < size; ++i) {
    plist_t item = plist_array_get_item(array, i);
    if (!item || plist_get_node_type(item) != PLIST_STRING) continue;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (text) order.emplace_back(text, length);
  }
  return order;
}

FileBytes read_file(const std::string& path) {
  auto fd = quorvel::sys::open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto status = quorvel::sys::file_status(fd->get());
  if (!status) return std::unexpected(status.error());
  // Checked before the allocation, so an oversized file is refused without reserving memory for
  // it.
  if (static_cast<std::uint64_t>(status->st_size) > max_file_bytes)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string bytes(static_cast<std::size_t>(status->st_size), '\0');
  auto read = quorvel::sys::read_full(fd->get(), std::as_writable_bytes(std::span(bytes)));
  if (!read) return std::unexpected(read.error());
  // The file may have shrunk since its size was taken, so the buffer is cut to the bytes really
  // read.
  bytes.resize(*read);
  return bytes;
}

}  // namespace

std::optional<interface::types::InterfaceType> SCInterface::if_type() const {
  if (!type_name) return std::nullopt;
  return darwin::types::from_sc_type_name(*type_name);
}

// Empty, oversized or unparsable input leaves root_ null without reporting an error; services_of
// and interfaces_of turn that into an empty map.
PropertyList::PropertyList(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  root_.reset(root);
}

// Freeing the root frees its whole tree, so no node taken from it may be used after the
// PropertyList is destroyed.
void PropertyList::Free::operator()(void* root) const {
  plist_free(static_cast<plist_t>(root));
}

// Services in the current set's order go first, then all of them in file order. Those already
// added are ignored the second time because their device is taken. If A and B both name en0 and
// the order lists B, B wins even when A stands first in the file.
SCInterfaceMap services_of(const PropertyList& preferences) {
  SCInterfaceMap map;
  plist_t root = preferences.root_.get();
  if (!root || plist_get_node_type(root) != PLIST_DICT) return map;
  plist_t services = member(root, "NetworkServices", PLIST_DICT);
  if (!services) return map;
  for (const auto& id : service_order(root)) {
    plist_t service = member(services, id.c_str(), PLIST_DICT);
    if (service) insert_service_metadata(map, service);
  }
  for (plist_t service : values(services)) {
    if (plist_get_node_type(service) == PLIST_DICT) insert_service_metadata(map, service);
  }
  return map;
}

SCInterfaceMap interfaces_of(const PropertyList& network_interfaces) {
  SCInterfaceMap map;
  plist_t root = network_interfaces.root_.get();
  if (!root || plist_get_node_type(root) != PLIST_DICT) return map;
  plist_t list = member(root, "Interfaces", PLIST_ARRAY);
  if (!list) return map;
  const std::uint32_t size = plist_array_get_size(list);
  for (std::uint32_t i = 0; i < size; ++i) {
    plist_t item = plist_array_get_item(list, i);
    if (!item || plist_get_node_type(item) != PLIST_DICT) continue;
    auto name = string_member(item, "BSD Name");
    if (!name || name->empty()) continue;
    SCInterface entry;
    entry.bsd_name = *name;
    entry.display_name =
        string_member(member(item, "SCNetworkInterfaceInfo", PLIST_DICT), "UserDefinedName");
    entry.type_name = string_member(item, "SCNetworkInterfaceType");
    // A repeated name overwrites the earlier entry, so here the last one wins, unlike the
    // services.
    map.insert_or_assign(*name, std::move(entry));
  }
  return map;
}

// Starts from the interfaces and overlays the services field by field, so an unset service field
// keeps the interface's value. An interface error is passed on only when there are no services to
// return instead.
std::expected<SCInterfaceMap, std::error_code> merge_services(
    const SCInterfaceMap& services, std::expected<SCInterfaceMap, std::error_code> interfaces) {
  if (!interfaces) {
    if (!services.empty()) return services;
    return std::unexpected(interfaces.error());
  }
  SCInterfaceMap& map = *interfaces;
  for (const auto& [name, service] : services) {
    // try_emplace leaves an existing entry alone and otherwise adds one holding just the name, so
    // a device known only from a service also appears.
    auto [slot, added] = map.try_emplace(name, SCInterface{name, {}, {}, {}, {}});
    SCInterface& entry = slot->second;
    if (service.display_name) entry.display_name = service.display_name;
    if (service.type_name) entry.type_name = service.type_name;
    if (service.ipv4_dhcp) entry.ipv4_dhcp = service.ipv4_dhcp;
    if (service.ipv6_dhcp) entry.ipv6_dhcp = service.ipv6_dhcp;
  }
  return interfaces;
}

// A preferences error is dropped and counts as no services, while an error reading the interfaces
// file goes on to merge_services to decide. A file that was read but does not parse is an empty
// map, not an error.
std::expected<SCInterfaceMap, std::error_code> interface_map_from(
    const FileBytes& preferences, const FileBytes& network_interfaces) {
  const SCInterfaceMap services =
      preferences ? services_of(PropertyList(*preferences)) : SCInterfaceMap{};
  if (!network_interfaces)
    return merge_services(services, std::unexpected(network_interfaces.error()));
  return merge_services(services, interfaces_of(PropertyList(*network_interfaces)));
}

std::expected<SCInterfaceMap, std::error_code> read_sc_plist_interface_map(
    const PlistPaths& paths) {
  return interface_map_from(read_file(paths.preferences), read_file(paths.network_interfaces));
}

SCInterfaceMap get_sc_interface_map() {
  return {};
}

// Callers never see an error: if neither file gives usable data, the result is the map from
// get_sc_interface_map.
SCInterfaceMap interface_metadata(const PlistPaths& paths) {
  auto map = read_sc_plist_interface_map(paths);
  return map ? std::move(*map) : get_sc_interface_map();
}

}  // namespace ostrel::os::macos::sc

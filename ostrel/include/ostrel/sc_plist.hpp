#pragma once
// Interface metadata from the SystemConfiguration preference files (display names, type
// texts and configuration methods by BSD name), read as XML or binary property lists.
// Machines without those files (every Linux one) get no metadata.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "ostrel/types.hpp"

namespace ostrel::os::macos::sc {

struct SCInterface {
  std::string bsd_name;
  std::optional<std::string> display_name;
  std::optional<std::string> type_name;  // a SystemConfiguration type such as "Ethernet"
  std::optional<bool> ipv4_dhcp;
  std::optional<bool> ipv6_dhcp;  // never true: only the methods that rule DHCP out count

  // The type its text names; nothing without a text.
  std::optional<interface::types::InterfaceType> if_type() const;
  bool operator==(const SCInterface&) const = default;
};

using SCInterfaceMap = std::map<std::string, SCInterface>;

struct PlistPaths {
  std::string preferences = "/Library/Preferences/SystemConfiguration/preferences.plist";
  std::string network_interfaces =
      "/Library/Preferences/SystemConfiguration/NetworkInterfaces.plist";
};

// A file's bytes, or why it could not be read.
using FileBytes = std::expected<std::string, std::error_code>;

// One file's property list, parsed once from either form (told apart by its header) for
// the readers below. Holds nothing when the bytes are empty or not a property list.
class PropertyList {
 public:
  explicit PropertyList(const std::string& bytes);

 private:
  friend SCInterfaceMap services_of(const PropertyList& preferences);
  friend SCInterfaceMap interfaces_of(const PropertyList& network_interfaces);
  struct Free {
    void operator()(void* root) const;
  };
  std::unique_ptr<void, Free> root_;  // libplist's plist_t
};

// The network services of preferences.plist by device name; the current set's service
// order decides which service names a device first. None when it is of another shape.
SCInterfaceMap services_of(const PropertyList& preferences);
// The interfaces of NetworkInterfaces.plist by BSD name. None when it is of another shape.
SCInterfaceMap interfaces_of(const PropertyList& network_interfaces);
// The services' metadata merged over the interfaces'; the interfaces' read error when there
// are no services either.
std::expected<SCInterfaceMap, std::error_code> merge_services(
    const SCInterfaceMap& services, std::expected<SCInterfaceMap, std::error_code> interfaces);

// The metadata of the two files' contents: the services of preferences.plist merged over the
// interfaces of NetworkInterfaces.plist. Unreadable or malformed contents give no entries;
// the error of an unreadable NetworkInterfaces.plist when the services give none either.
std::expected<SCInterfaceMap, std::error_code> interface_map_from(
    const FileBytes& preferences, const FileBytes& network_interfaces);

// The same from the files at `paths`.
std::expected<SCInterfaceMap, std::error_code> read_sc_plist_interface_map(const PlistPaths& paths);

// The SystemConfiguration interface API, which this system lacks: no metadata.
SCInterfaceMap get_sc_interface_map();

// The preference files' metadata, or the interface API's when they give an error.
SCInterfaceMap interface_metadata(const PlistPaths& paths);

}  // namespace ostrel::os::macos::sc

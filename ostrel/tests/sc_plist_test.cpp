// The preference-file readers on small fixtures, as XML and as binary property lists
// (converted with plistutil), missing, and of the wrong shape.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ostrel/sc_plist.hpp"

namespace ostrel::os::macos::sc {
namespace {

namespace fs = std::filesystem;
using interface::types::Kind;

// Reads in binary mode so that the bytes arrive unchanged. A file that cannot be opened comes back
// as an empty string, and the tests then fail further on, at their comparisons.
std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(OSTREL_FIXTURES) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test an empty folder of its own and helpers that place files in it as XML, as binary
// or not at all.
class PlistFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    folder_ = fs::temp_directory_path() /
              ("ostrel-plist-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left a folder of this name, and files in it would spoil
    // the tests that rely on a file being absent.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writes the string by its size, so NUL bytes inside it reach the file.
  std::string write(const std::string& name, const std::string& bytes) {
    auto path = folder_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed to a reader or to plistutil.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // The binary form of an XML property list, written by libplist's own tool.
  std::string write_binary(const std::string& name, const std::string& xml) {
    // The XML source stays beside the result under a longer name, preferences.bin.xml for
    // preferences.bin, and so does not collide with the plain XML files.
    auto source = write(name + ".xml", xml);
    auto path = (folder_ / name).string();
    const std::string command = "plistutil -f bin -i '" + source + "' -o '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }
  // Only forms a path and creates nothing.
  std::string missing(const std::string& name) { return (folder_ / name).string(); }

  fs::path folder_;
};

// v4 and v6 stay nullopt unless a test gives them, which is not the same as false.
SCInterface entry(std::string name, std::optional<std::string> display,
                  std::optional<std::string> type, std::optional<bool> v4 = std::nullopt,
                  std::optional<bool> v6 = std::nullopt) {
  return {name, std::move(display), std::move(type), v4, v6};
}

// Both files of the fixtures: services in the current set's order over the interfaces.
const SCInterfaceMap both_files = {
    {"en0", entry("en0", "Office", "Ethernet", false, false)},
    {"en1", entry("en1", "Dock", "Ethernet")},
    {"en5", entry("en5", std::nullopt, "Ethernet", false)},
};
// en1 is absent because only the interfaces file describes it; en0 and en5 come from the services
// and are the same as with both files.
const SCInterfaceMap services_alone = {
    {"en0", entry("en0", "Office", "Ethernet", false, false)},
    {"en5", entry("en5", std::nullopt, "Ethernet", false)},
};

TEST_F(PlistFolder, XmlAndBinaryFilesGiveTheSameMetadata) {
  const auto preferences = fixture("preferences.plist");
  const auto interfaces = fixture("NetworkInterfaces.plist");
  // All files are written while this table is built, before the first case runs, so the XML and
  // binary forms need different names.
  const struct {
    const char* name;
    PlistPaths paths;
  } cases[] = {
      {"XML",
       {write("preferences.plist", preferences), write("NetworkInterfaces.plist", interfaces)}},
      {"binary",
       {write_binary("preferences.bin", preferences),
        write_binary("NetworkInterfaces.bin", interfaces)}},
      {"binary services, XML interfaces",
       {write_binary("p.bin", preferences), write("i.plist", interfaces)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = read_sc_plist_interface_map(c.paths);
    ASSERT_TRUE(map) << map.error().message();
    EXPECT_EQ(*map, both_files);
    // Gives the same map as the reader above but has no error to return; where reading fails it
    // yields an empty map, as the later tests check.
    EXPECT_EQ(interface_metadata(c.paths), both_files);
  }
}

TEST_F(PlistFolder, WithoutTheCurrentSetsOrderTheFirstServiceInTheFileWins) {
  auto preferences = fixture("preferences.plist");
  const auto at = preferences.find("/Sets/SET1");
  // Without this stop, replace would throw on npos if the fixture no longer held the text.
  ASSERT_NE(at, std::string::npos);
  preferences.replace(at, 6, "");  // "SET1" alone names no set
  auto map = read_sc_plist_interface_map(
      {write("preferences.plist", preferences), missing("NetworkInterfaces.plist")});
  ASSERT_TRUE(map);
  // Two services claim en0. With the set's order in force the one called Office wins, as in
  // both_files; without it, Wi-Fi comes first.
  EXPECT_EQ(map->at("en0"), entry("en0", "Wi-Fi", "AirPort", true));
  EXPECT_EQ(map->at("en0").if_type(), interface::types::InterfaceType{Kind::Wireless80211});
}

// A file that is broken or of the wrong shape counts as having nothing to say, and the other
// file's data is still used.
TEST_F(PlistFolder, MissingAndMisshapenFiles) {
  const auto preferences = fixture("preferences.plist");
  const auto interfaces = fixture("NetworkInterfaces.plist");
  // Wrong at the root itself, while the two lists below have a dictionary as root and go wrong one
  // level down.
  const std::string array_root =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>";
  const std::string interfaces_as_dict =
      "<?xml version=\"1.0\"?><plist "
      "version=\"1.0\"><dict><key>Interfaces</key><dict/></dict></plist>";
  const std::string services_as_array =
      "<?xml version=\"1.0\"?><plist "
      "version=\"1.0\"><dict><key>NetworkServices</key><array/></dict></plist>";
  // A binary list of five objects: {"NetworkServices": {"a\u0000": {}}}, the service id a
  // UTF-16 string ending in U+0000. libplist reads it, then aborts the process when asked
  // for that key.
  const std::string service_id_with_nul(
      "bplist00"
      "\xD1\x01\x02"
      "\x5F\x10\x0FNetworkServices"
      "\xD1\x03\x04"
      "\x62\x00\x61\x00\x00"
      "\xD0"
      "\x08\x0B\x1D\x20\x25"                // the objects' offsets
      "\0\0\0\0\0\0\x01\x01"                // offset and reference sizes
      "\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\0"  // five objects, the first the root
      "\0\0\0\0\0\0\0\x26",                 // where the offsets start
      75);
  // In these cases reading fails only when the interfaces file is missing and the services give
  // nothing either. Two files that exist but have the wrong shape give an empty map instead.
  const struct {
    const char* name;
    std::optional<std::string> preferences;  // nothing: no such file
    std::optional<std::string> interfaces;
    std::optional<SCInterfaceMap> expected;  // nothing: the read error
  } cases[] = {
      {"neither file", std::nullopt, std::nullopt, std::nullopt},
      {"services alone", preferences, std::nullopt, services_alone},
      {"interfaces alone", std::nullopt, interfaces,
       SCInterfaceMap{{"en0", entry("en0", "Thunderbolt Ethernet", "IEEE80211")},
                      {"en1", entry("en1", "Dock", "Ethernet")}}},
      {"services not a property list, no interfaces", "not a plist", std::nullopt, std::nullopt},
      {"services of the wrong shape, no interfaces", services_as_array, std::nullopt, std::nullopt},
      {"an array as the services' root", array_root, interfaces,
       SCInterfaceMap{{"en0", entry("en0", "Thunderbolt Ethernet", "IEEE80211")},
                      {"en1", entry("en1", "Dock", "Ethernet")}}},
      {"interfaces not a property list", preferences, "\x01\x02garbage", services_alone},
      {"interfaces of the wrong shape", preferences, interfaces_as_dict, services_alone},
      {"an empty interfaces file", preferences, "", services_alone},
      {"both of the wrong shape", array_root, array_root, SCInterfaceMap{}},
      {"a service id holding a NUL", service_id_with_nul, interfaces,
       SCInterfaceMap{{"en0", entry("en0", "Thunderbolt Ethernet", "IEEE80211")},
                      {"en1", entry("en1", "Dock", "Ethernet")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // p.plist and i.plist are overwritten by each case and remain in the folder, so an absent file
    // needs a name that no case ever writes.
    PlistPaths paths{c.preferences ? write("p.plist", *c.preferences) : missing("none-p.plist"),
                     c.interfaces ? write("i.plist", *c.interfaces) : missing("none-i.plist")};
    auto map = read_sc_plist_interface_map(paths);
    if (c.expected) {
      ASSERT_TRUE(map) << map.error().message();
      EXPECT_EQ(*map, *c.expected);
    } else {
      ASSERT_FALSE(map);
      // The error is the missing file's even where a services file exists but cannot be used.
      EXPECT_EQ(map.error(), std::errc::no_such_file_or_directory);
      EXPECT_TRUE(interface_metadata(paths).empty()) << "the interface API has nothing here";
    }
  }
}

// No type text gives no type, whereas a text that is not recognised gives a type of kind Unknown.
TEST(ScInterface, TheTypeFollowsItsText) {
  EXPECT_FALSE(entry("en0", std::nullopt, std::nullopt).if_type());
  EXPECT_EQ(entry("en0", std::nullopt, "Ethernet").if_type(),
            interface::types::InterfaceType{Kind::Ethernet});
  EXPECT_EQ(entry("en0", std::nullopt, "Bluetooth").if_type(),
            interface::types::InterfaceType{Kind::Unknown});
}

TEST(ScInterface, TheMacosDefaultPathsAreAbsentHere) {
  // Empty braces select the default paths, so this test needs a system where reading them fails.
  auto map = read_sc_plist_interface_map({});
  ASSERT_FALSE(map);
  EXPECT_TRUE(interface_metadata({}).empty());
}

}  // namespace
}  // namespace ostrel::os::macos::sc

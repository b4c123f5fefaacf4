/*
 * Checks how CIPFilter compiles a dotted pattern into three characters per octet, digits padded
 * with zeros and '?' for the digits a '*' stands for, which addresses each compiled form matches,
 * and that patterns that do not parse compile to nothing; then how CLocationArray maps an address
 * to the user of its first matching location, reorders its entries, and saves them to and loads
 * them from the settings store, including entries edited by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/CIPFilter.h"
#include "access/CLocationArray.h"
#include "tests/access/AccessTestSupport.h"

namespace {

// The two lists hold addresses that must match and addresses that must not.
struct PatternCase {
  const char* pattern;
  const char* compiled;  // "" when the pattern is refused
  std::vector<const char*> matching;
  std::vector<const char*> notMatching;
};

TEST(IPFilterTest, PatternSyntaxTable) {
  const std::vector<PatternCase> cases = {
      {"192.168.1.*", "192168001???", {"192.168.1.7", "192.168.1.250"}, {"192.168.10.7", "10.0.0.1"}},
      {"192.168.*.*", "192168??????", {"192.168.0.1", "192.168.255.255"}, {"192.169.0.1"}},
      {"10.*5.1.1", "010??5001001", {"10.5.1.1", "10.25.1.1", "10.205.1.1"}, {"10.26.1.1"}},
      {"*5.1.1.1", "??5001001001", {"25.1.1.1", "205.1.1.1"}, {"26.1.1.1"}},
      {"5*.1.1.1", "5??001001001", {}, {"5.1.1.1", "50.1.1.1"}},
      {"2*.0.0.1", "2??000000001", {"200.0.0.1", "255.0.0.1"}, {"2.0.0.1", "20.0.0.1"}},
      {"1?*.0.0.1", "", {}, {"100.0.0.1"}},
      {"*", "???", {"1.2.3.4", "127.0.0.2"}, {"", "1234"}},
      {"127.0.0.2", "127000000002", {"127.0.0.2"}, {"127.0.0.1", "127.0.0.20", "127.0.0"}},
      {"1*2.0.0.1", "1?2000000001", {"102.0.0.1", "192.0.0.1"}, {"12.0.0.1"}},
      // Patterns that do not parse match nothing, never everything.
      {"", "", {}, {"1.2.3.4"}},
      {"1234.1.1.1", "", {}, {"123.1.1.1", "1.1.1.1"}},
      {"a.b.c.d", "", {}, {"1.2.3.4"}},
      {"1..1.1", "", {}, {"1.0.1.1", "1.1.1"}},
      {"1.2.3.4.5", "", {}, {"1.2.3.4"}},
      {"...", "", {}, {"1.2.3.4"}},
      {" 1.2.3.4", "", {}, {"1.2.3.4"}},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    CIPFilter filter(c.pattern);
    EXPECT_EQ(filter.InternalFilter, c.compiled);
    // IsValid holds exactly when the compiled form is not empty.
    EXPECT_EQ(filter.IsValid(), std::string(c.compiled) != "");
    for (const char* address : c.matching) EXPECT_TRUE(filter.Matches(address)) << address;
    for (const char* address : c.notMatching) EXPECT_FALSE(filter.Matches(address)) << address;
  }
}

TEST(IPFilterTest, NormaliseDropsPartsOfOtherLengths) {
  EXPECT_EQ(CIPFilter::Normalise("10.25.1.1"), "010025001001");
  // Parts of up to three digits are padded to three, while 1234 and the empty part are dropped, so
  // 1234.5..6 yields only 005 and 006.
  EXPECT_EQ(CIPFilter::Normalise("1234.5..6"), "005006");
}

class LocationTest : public TestStore {};

TEST_F(LocationTest, FirstMatchWinsAndPromoteDemoteReorder) {
  CLocationArray locations;
  locations.Add(std::make_unique<CLocation>("192.168.*.*", "Alice"));
  locations.Add(std::make_unique<CLocation>("192.168.1.*", "Bob"));
  EXPECT_EQ(locations.UserForAddress("192.168.1.5"), "Alice");
  locations.Promote("192.168.1.*");
  EXPECT_EQ(locations.UserForAddress("192.168.1.5"), "Bob");
  // Promoting the first entry and demoting the last leave the order unchanged, as the lookups
  // after them show.
  locations.Promote("192.168.1.*");  // already first
  locations.Demote("192.168.1.*");
  EXPECT_EQ(locations.UserForAddress("192.168.1.5"), "Alice");
  locations.Demote("192.168.1.*");  // already last
  EXPECT_EQ(locations.UserForAddress("10.0.0.1"), "");
  EXPECT_EQ(locations.Find("192.168.1.*")->Username, "Bob");
  EXPECT_EQ(locations.Find("192.168.1.x"), nullptr);
  EXPECT_TRUE(locations.Remove("192.168.*.*"));
  EXPECT_FALSE(locations.Remove("192.168.*.*"));
  EXPECT_EQ(locations.UserForAddress("192.168.1.5"), "Bob");
}

TEST_F(LocationTest, SaveLoadKeepsOrderAndLeavesNoStaleLocations) {
  CLocationArray saved;
  // Twelve entries carry the index into two digits, so reading subsections back in text order
  // rather than by index would break the order checks below.
  for (int i = 0; i < 12; ++i) saved.Add(std::make_unique<CLocation>("10.0.0." + std::to_string(i), "U" + std::to_string(i)));
  saved.SaveSettings("Locations");
  CLocationArray loaded;
  loaded.LoadSettings("Locations");
  ASSERT_EQ(loaded.GetSize(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(loaded.GetAt(i)->GetFilter(), "10.0.0." + std::to_string(i));
    EXPECT_EQ(loaded.GetAt(i)->Username, "U" + std::to_string(i));
    EXPECT_TRUE(loaded.GetAt(i)->Matches("10.0.0." + std::to_string(i)));
  }
  // Fewer locations saved later leave exactly that many subsections.
  saved.RemoveAll();
  saved.Add(std::make_unique<CLocation>("10.0.0.1", "A"));
  saved.Add(std::make_unique<CLocation>("10.0.0.2", "B"));
  saved.SaveSettings("Locations");
  // Only two subsections remain, so saving a shorter array removes the ten left over from the
  // first save.
  EXPECT_EQ(EnumSubsections("Locations").size(), 2u);
}

TEST_F(LocationTest, HandEditedLocationsAreSafe) {
  // A stored compiled form that disagrees with the pattern is not trusted: an
  // empty one would otherwise admit every address as this user.
  WriteText("Locations\\Location0", "Filter", "not a pattern");
  WriteText("Locations\\Location0", "InternalFilter", "");
  WriteText("Locations\\Location0", "Username", "Administrator");
  // No user named: the default is "Guest"; wrong value type for the filter.
  WriteText("Locations\\Location1", "Filter", "10.*.*.*");
  WriteNumber("Locations\\LocationX", "Filter", 7);
  CLocationArray loaded;
  loaded.LoadSettings("Locations");
  ASSERT_EQ(loaded.GetSize(), 3u);
  EXPECT_EQ(loaded.UserForAddress("1.2.3.4"), "");
  EXPECT_EQ(loaded.UserForAddress("10.1.2.3"), "Guest");
}

}  // namespace

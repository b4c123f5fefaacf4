/*
 * Checks how gateway mapping rules pick a destination for a session, how a CMappings list chooses
 * among its rules and its default, and how rules and mapping services go to and from the settings
 * store. A rule applies by its enabled flag, by user or nested group membership, and by client
 * address patterns. The list tries its rules in the order they were added and falls back to its
 * default only when that is allowed. The fixture, built on TestStore, gives each test a settings
 * store and a user database: Alice is in group Inner, Inner is in Outer, and Bob is in neither.
 * One CSession is reused, with its user and address rewritten before each check.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/CGroup.h"
#include "access/CUser.h"
#include "engine/store/SettingsStore.h"
#include "framework/CSession.h"
#include "gateways/CMappings.h"
#include "gateways/CTCPMappingService.h"
#include "gateways/CUDPMappingService.h"
#include "platform/Registry.h"
#include "tests/access/AccessTestSupport.h"

namespace {

// Sets only the destination; every other field keeps CMapping's defaults. The list tests below
// rely on those defaults leaving a rule enabled and unrestricted, since the everyone.example rule
// applies to Bob untouched.
std::unique_ptr<CMapping> Rule(const std::string& host, int32_t port) {
  auto rule = std::make_unique<CMapping>();
  rule->m_destination = CHostPort(host, port);
  return rule;
}

class MappingsTest : public TestStore {
 protected:
  void SetUp() override {
    TestStore::SetUp();
    // Alice must already be in the database before Inner is built, because AddMember takes the
    // looked-up object. Inner is then linked into Outer through the pointer Add returns.
    link.database.Add(std::make_unique<CUser>("Alice", "", "", ""));
    link.database.Add(std::make_unique<CUser>("Bob", "", "", ""));
    auto inner = std::make_unique<CGroup>("Inner", "");
    inner->AddMember(*link.database.Lookup("Alice"));
    CFilterComponent* innerGroup = link.database.Add(std::move(inner));
    auto outer = std::make_unique<CGroup>("Outer", "");
    outer->AddMember(*innerGroup);
    link.database.Add(std::move(outer));
  }

  // Overwrites and returns the one shared session, so a reference from an earlier call sees the
  // new user and address.
  CSession& Session(const std::string& user, const std::string& address) {
    session.m_userName = user;
    session.m_clientAddress = address;
    return session;
  }

  TestAccessLink link;
  CSession session;
};

// The caption is "Link to host:port" followed by "no dependencies", "by user", "by location" or
// "by location and user", with " (disabled)" appended when the rule is off. GetCaption also stores
// the text in m_caption.
TEST_F(MappingsTest, CaptionNamesTheRestrictionsAndTheDisabledState) {
  struct Case {
    uint32_t enabled, specifyUser, specifyLocation;
    const char* caption;
  };
  const Case cases[] = {
      {1, 0, 0, "Link to example.org:25 no dependencies"},
      {0, 0, 0, "Link to example.org:25 no dependencies (disabled)"},
      {1, 1, 0, "Link to example.org:25 by user"},
      {1, 0, 1, "Link to example.org:25 by location"},
      {0, 1, 1, "Link to example.org:25 by location and user (disabled)"},
  };
  for (const Case& c : cases) {
    auto rule = Rule("example.org", 25);
    rule->m_enabled = c.enabled;
    rule->m_specifyUser = c.specifyUser;
    rule->m_specifyLocation = c.specifyLocation;
    EXPECT_EQ(rule->GetCaption(), c.caption);
    EXPECT_EQ(rule->m_caption, c.caption);
  }
}

// Membership counts through nested groups: Alice matches Outer by way of Inner. An unknown name
// never matches. With locations on, the address must match some included pattern and no excluded
// one, so an empty include list admits nobody. With both restrictions, both must hold.
TEST_F(MappingsTest, RuleAppliesByUserGroupAndLocation) {
  struct Case {
    const char* what;
    uint32_t enabled;
    const char* userOrGroup;  // null: no user restriction
    std::vector<std::string> included;
    std::vector<std::string> excluded;
    bool locations;
    const char* user;
    const char* address;
    bool applies;
  };
  const Case cases[] = {
      {"unrestricted", 1, nullptr, {}, {}, false, "Guest", "10.1.2.3", true},
      {"disabled", 0, nullptr, {}, {}, false, "Guest", "10.1.2.3", false},
      {"the user", 1, "Alice", {}, {}, false, "Alice", "10.1.2.3", true},
      {"another user", 1, "Alice", {}, {}, false, "Bob", "10.1.2.3", false},
      {"member through nested groups", 1, "Outer", {}, {}, false, "Alice", "10.1.2.3", true},
      {"not a member", 1, "Outer", {}, {}, false, "Bob", "10.1.2.3", false},
      {"unknown user or group", 1, "Nobody", {}, {}, false, "Nobody", "10.1.2.3", false},
      {"included location", 1, nullptr, {"10.1.*.*"}, {}, true, "Guest", "10.1.2.3", true},
      {"outside the locations", 1, nullptr, {"10.1.*.*"}, {}, true, "Guest", "10.9.2.3", false},
      {"no included location admits nobody", 1, nullptr, {}, {}, true, "Guest", "10.1.2.3", false},
      {"in an excluded location too", 1, nullptr, {"10.*.*.*"}, {"10.1.2.*"}, true, "Guest", "10.1.2.3", false},
      {"second included location", 1, nullptr, {"192.168.*.*", "10.1.2.3"}, {"10.1.2.4"}, true, "Guest", "10.1.2.3",
       true},
      {"user and location both", 1, "Alice", {"10.1.*.*"}, {}, true, "Alice", "10.9.2.3", false},
  };
  for (const Case& c : cases) {
    CMapping rule;
    rule.m_enabled = c.enabled;
    // A null userOrGroup switches the user restriction off entirely rather than naming an empty
    // user.
    rule.m_specifyUser = c.userOrGroup ? 1 : 0;
    rule.m_userName = c.userOrGroup ? c.userOrGroup : "";
    rule.m_specifyLocation = c.locations ? 1 : 0;
    rule.m_includedLocations = c.included;
    rule.m_excludedLocations = c.excluded;
    EXPECT_EQ(rule.Matches(Session(c.user, c.address)), c.applies) << c.what;
  }
}

// Rules are tried in the order they were added, and the first one that applies gives the
// destination.
TEST_F(MappingsTest, FirstApplyingRuleWinsThenTheDefault) {
  CMappings mappings;
  auto forAlice = Rule("alice.example", 1);
  forAlice->m_specifyUser = 1;
  forAlice->m_userName = "Alice";
  mappings.Add(std::move(forAlice));
  mappings.Add(Rule("everyone.example", 2));
  auto disabled = Rule("never.example", 3);
  disabled->m_enabled = 0;
  mappings.Add(std::move(disabled));

  CHostPort destination;
  ASSERT_TRUE(mappings.FindDestination(Session("Alice", "10.0.0.1"), destination));
  EXPECT_EQ(destination.m_host, "alice.example");
  // Bob fails the Alice-only rule and falls to the second rule, which also brings its port 2 into
  // the destination.
  ASSERT_TRUE(mappings.FindDestination(Session("Bob", "10.0.0.1"), destination));
  EXPECT_EQ(destination.m_host, "everyone.example");
  EXPECT_EQ(destination.m_port, 2);

  // Without an applying rule: the default only when allowed, otherwise the
  // destination is left as it was.
  EXPECT_TRUE(mappings.Remove(*std::next(mappings.begin())));
  EXPECT_FALSE(mappings.Remove(nullptr));
  mappings.m_defaultDestination = CHostPort("default.example", 4);
  destination = CHostPort("untouched", 9);
  // m_allowDefault starts at 0 on a fresh CMappings here, so the default is ignored.
  // FindDestination then returns false and leaves the caller's value as it was.
  EXPECT_FALSE(mappings.FindDestination(Session("Bob", "10.0.0.1"), destination));
  EXPECT_EQ(destination.m_host, "untouched");
  EXPECT_EQ(destination.m_port, 9);
  mappings.m_allowDefault = 1;
  ASSERT_TRUE(mappings.FindDestination(Session("Bob", "10.0.0.1"), destination));
  EXPECT_EQ(destination.m_host, "default.example");
}

// Only keys named "Mapping" plus a suffix are loaded, so "Other" is skipped. Numbered keys come in
// numeric order, 2, 3, 10, not text order 10, 2, 3, and "MappingX" comes before all of them.
TEST_F(MappingsTest, LoadTakesMappingKeysInTheirNumbersOrderAndSaveRenumbers) {
  const std::string key = "Services\\Map\\Mappings";
  // Created out of order, as a hand edit may leave them.
  for (const auto& [name, host] : std::vector<std::pair<std::string, std::string>>{
           {"Mapping10", "ten"}, {"Mapping2", "two"}, {"Other", "other"}, {"MappingX", "x"}, {"Mapping3", "three"}}) {
    WriteText(key + "\\" + name, "Host", host);
  }
  WriteNumber(key + "\\Mapping3", "Enabled", 0);
  // Location patterns are the value names under IncludedLocations and ExcludedLocations; the
  // number stored with each is not used. They load in the order written.
  WriteNumber(key + "\\Mapping3\\IncludedLocations", "10.1.*.*", 0);
  WriteNumber(key + "\\Mapping3\\IncludedLocations", "10.2.*.*", 0);
  WriteNumber(key + "\\Mapping3\\ExcludedLocations", "10.1.1.1", 0);

  CMappings loaded;
  loaded.LoadFromRegistry(key);
  EXPECT_EQ(loaded.m_allowDefault, 1u);  // missing: allowed
  std::vector<std::string> hosts;
  for (const CMapping* rule : loaded) hosts.push_back(rule->m_destination.m_host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"x", "two", "three", "ten"}));
  const CMapping* three = *std::next(loaded.begin(), 2);
  EXPECT_EQ(three->m_enabled, 0u);
  EXPECT_EQ(three->m_includedLocations, (std::vector<std::string>{"10.1.*.*", "10.2.*.*"}));
  EXPECT_EQ(three->m_excludedLocations, (std::vector<std::string>{"10.1.1.1"}));

  // Dropping "x" leaves three rules. SaveToRegistry renumbers them from Mapping0 and removes the
  // old keys, so the subkeys are exactly three and "three" moves from Mapping3 to Mapping1.
  loaded.Remove(*loaded.begin());
  loaded.m_allowDefault = 0;
  loaded.m_defaultDestination = CHostPort("fallback", 53);
  loaded.SaveToRegistry(key);
  const platform::registry::Key saved = platform::registry::OpenKey(OpenSettingsRoot(), key);
  EXPECT_EQ(platform::registry::SubKeys(saved), (std::vector<std::string>{"Mapping0", "Mapping1", "Mapping2"}));
  EXPECT_EQ(ReadText(key + "\\Mapping1", "Host", ""), "three");
  EXPECT_EQ(ReadNumber(key + "\\Mapping1", "Enabled", 1), 0u);

  // Reloading shows the allow flag, the default destination and the excluded patterns all survive
  // the renumbered save.
  CMappings again;
  again.LoadFromRegistry(key);
  EXPECT_EQ(again.m_allowDefault, 0u);
  EXPECT_EQ(again.m_defaultDestination.m_host, "fallback");
  EXPECT_EQ(again.m_defaultDestination.m_port, 53);
  hosts.clear();
  for (const CMapping* rule : again) hosts.push_back(rule->m_destination.m_host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"two", "three", "ten"}));
  EXPECT_EQ((*std::next(again.begin()))->m_excludedLocations, (std::vector<std::string>{"10.1.1.1"}));
}

// A fresh TCP mapping service listens on port 0, does not allow the default and does not handle
// non-proxy requests.
TEST_F(MappingsTest, MappingServicesStoreTheirRulesAndScrambledLinkPasswords) {
  CTCPMappingService tcp;
  EXPECT_EQ(tcp.m_portNumber, 0u);
  EXPECT_EQ(tcp.GetName(), "TCP Mapping service");
  EXPECT_EQ(tcp.Mappings().m_allowDefault, 0u);
  EXPECT_TRUE(tcp.HasMappings());
  EXPECT_FALSE(tcp.HandlesNonProxyRequests());
  tcp.SetName("Link");
  tcp.m_encryptConnectionsOut = 1;
  tcp.m_usernameOut = "Alice";
  tcp.m_passwordOut = "secret out";
  tcp.m_passwordIn = "secret in";
  tcp.m_specifyUserForIncomingConnection = 1;
  tcp.Mappings().Add(Rule("far.example", 7));
  tcp.SaveSettings("Services\\Link");
  EXPECT_EQ(ReadText("Services\\Link", "ServiceType", ""), "CTCPMappingService");
  // The outgoing password is not stored as its plain text, yet loads back unchanged below. The
  // same holds for the incoming one.
  EXPECT_NE(ReadText("Services\\Link", "PasswordOut", ""), "secret out");
  EXPECT_EQ(ReadText("Services\\Link\\Mappings\\Mapping0", "Host", ""), "far.example");

  CTCPMappingService loaded;
  loaded.LoadSettings("Services\\Link");
  EXPECT_EQ(loaded.m_passwordOut, "secret out");
  EXPECT_EQ(loaded.m_passwordIn, "secret in");
  EXPECT_EQ(loaded.m_usernameOut, "Alice");
  EXPECT_EQ(loaded.m_encryptConnectionsOut, 1u);
  EXPECT_EQ(loaded.m_specifyUserForIncomingConnection, 1u);
  EXPECT_EQ(loaded.Mappings().GetCount(), 1u);

  // The UDP service stores its rules under the same Mappings subkey layout, so one rule with port
  // 123 comes back.
  CUDPMappingService udp;
  EXPECT_EQ(udp.GetName(), "UDP Mapping service");
  udp.SetName("Udp");
  udp.Mappings().Add(Rule("time.example", 123));
  udp.SaveSettings("Services\\Udp");
  CUDPMappingService udpLoaded;
  udpLoaded.LoadSettings("Services\\Udp");
  ASSERT_EQ(udpLoaded.Mappings().GetCount(), 1u);
  EXPECT_EQ((*udpLoaded.Mappings().begin())->m_destination.m_port, 123);
}

}  // namespace

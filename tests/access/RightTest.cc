/*
 * Checks how CRight::IsAllowed decides from a session's user, address, security level and request
 * and from the clock: recipients naming users, groups or everyone, the default right of the same
 * type pulled in by IncludeDefaultRights, each recipient's location, time and request
 * restrictions, the text describing those restrictions, the settings round trip including
 * hand-edited entries, and decisions on several threads while the user database changes. The
 * fixture adds the default accounts and Alice to the test link's database, and its TearDown resets
 * the test clock that some tests set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access/CGroup.h"
#include "access/CRecipient.h"
#include "access/CRight.h"
#include "access/CUser.h"
#include "framework/CPVDataObject.h"
#include "framework/CSession.h"
#include "webproxy/CRequestCriterion.h"
#include "webproxy/CRequestFilter.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "tests/access/AccessTestSupport.h"

using platform::DateTime;

namespace {

// Facts with no session object, so a request restriction has no request to check and, unless
// skipped, refuses.
SessionFacts Session(const std::string& user, const std::string& address = "127.0.0.1", int32_t level = 0) {
  return SessionFacts{address, user, level, nullptr};
}

// The wall-clock moment of a local date and time, for the test clock.
std::chrono::system_clock::time_point LocalMoment(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // tm_isdst = -1 lets mktime decide daylight saving for the date, so the given local hour is the
  // hour the clock reports in any season.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class RightTest : public TestStore {
 protected:
  void SetUp() override {
    TestStore::SetUp();
    // EnsureDefaults provides the built-in accounts the tests name, among them Guest,
    // Administrator and the Administrators and Users groups; Alice is added as an enabled user.
    link.database.EnsureDefaults();
    alice = static_cast<CUser*>(link.database.Add(std::make_unique<CUser>("Alice", "", "", "")));
  }
  void TearDown() override {
    platform::SetClockForTesting({});
    TestStore::TearDown();
  }

  // A right that does not consult a default right.
  std::unique_ptr<CRight> OwnRight(uint32_t type = CRight::kAccess) {
    auto right = std::make_unique<CRight>();
    right->RightType = type;
    // With the flag at 0 the right never consults link.defaults, so only the recipients the test
    // adds count.
    right->IncludeDefaultRights = 0;
    return right;
  }

  TestAccessLink link;
  CUser* alice = nullptr;
};

TEST_F(RightTest, EveryoneRecipientAdmitsEnabledUsersOnly) {
  auto right = OwnRight();
  // A recipient built without a user name stands for every enabled account: known users pass,
  // while unknown names and groups do not.
  right->AddRecipient(std::make_unique<CRecipient>());
  EXPECT_TRUE(right->IsAllowed(Session("Alice"), false));
  EXPECT_TRUE(right->IsAllowed(Session("Guest"), false));
  EXPECT_FALSE(right->IsAllowed(Session("Nobody"), false));  // unknown user
  EXPECT_FALSE(right->IsAllowed(Session("alice"), false));   // names are case-sensitive
  EXPECT_FALSE(right->IsAllowed(Session("Users"), false));   // a group is no account
  alice->AccountEnabled = 0;
  EXPECT_FALSE(right->IsAllowed(Session("Alice"), false));
  // Not even through a default right that admits everyone.
  link.defaults[0].AddRecipient(std::make_unique<CRecipient>());
  auto service = OwnRight();
  // This right has no recipients, so only defaults[0], the default for its type, can admit anyone;
  // Guest passing shows that route is open and that Alice's refusal comes from her disabled
  // account.
  service->IncludeDefaultRights = 1;
  EXPECT_FALSE(service->IsAllowed(Session("Alice"), false));
  EXPECT_TRUE(service->IsAllowed(Session("Guest"), false));
}

TEST_F(RightTest, RightWithoutRecipientsAllowsOnlyThroughItsDefaultRight) {
  auto right = OwnRight(CRight::kStartStop);
  EXPECT_FALSE(right->IsAllowed(Session("Administrator"), false));
  right->IncludeDefaultRights = 1;
  // kStartStop rights consult defaults[1], so that is where the Administrators group goes.
  link.defaults[1].AddRecipientForUser("Administrators");
  EXPECT_TRUE(right->IsAllowed(Session("Administrator"), false));
  EXPECT_FALSE(right->IsAllowed(Session("Alice"), false));
  // defaults[1], reached through another right, reads 0 for IncludeDefaultRights afterwards, so it
  // pulls in no default of its own.
  EXPECT_EQ(link.defaults[1].IncludeDefaultRights, 0u);
  // Rights of other kinds (system rights) have no default right.
  auto system = OwnRight(5);
  system->IncludeDefaultRights = 1;
  // Type 5 lies past the three defaults, so DefaultRight returns null and setting the flag admits
  // no one.
  EXPECT_FALSE(system->IsAllowed(Session("Administrator"), false));
  // A default right asked directly, flag still set, does not recurse.
  link.defaults[2].AddRecipientForUser("Administrators");
  EXPECT_TRUE(link.defaults[2].IsAllowed(Session("Administrator"), false));
  EXPECT_FALSE(link.defaults[2].IsAllowed(Session("Alice"), false));
}

TEST_F(RightTest, UserAndGroupRecipients) {
  auto* outer = static_cast<CGroup*>(link.database.Add(std::make_unique<CGroup>("Outer", "")));
  auto* inner = static_cast<CGroup*>(link.database.Add(std::make_unique<CGroup>("Inner", "")));
  inner->AddMember(*alice);
  // Alice is in Inner and Inner in Outer, so a recipient naming Outer reaches her through both
  // groups.
  outer->AddMember(*inner);
  auto right = OwnRight();
  right->AddRecipientForUser("Outer");
  EXPECT_TRUE(right->IsAllowed(Session("Alice"), false));
  EXPECT_FALSE(right->IsAllowed(Session("Guest"), false));
  auto byUser = OwnRight();
  byUser->AddRecipientForUser("Guest");
  EXPECT_TRUE(byUser->IsAllowed(Session("Guest"), false));
  auto lowerCase = OwnRight();
  lowerCase->AddRecipientForUser("guest");
  // Recipient names are matched case-sensitively as well.
  EXPECT_FALSE(lowerCase->IsAllowed(Session("Guest"), false));
  // A recipient naming a group that was deleted matches nobody.
  link.database.Remove("Outer");
  EXPECT_FALSE(right->IsAllowed(Session("Alice"), false));
  link.database.Remove("Inner");
  // Removing Inner, which still holds Alice, deletes the group but not its member.
  EXPECT_TRUE(link.database.Lookup("Alice") != nullptr);
}

TEST_F(RightTest, SecurityLocationAndRequestRestrictions) {
  struct Case {
    const char* name;
    void (*setup)(CRecipient&);
    const char* address;
    int32_t level;
    // skip is passed as IsAllowed's second argument; the last two cases show it lets a request
    // restriction pass unchecked.
    bool skip;
    bool allowed;
  };
  // Worked rules: an empty inclusion list admits no address, inclusions that do not parse include
  // nothing, an exclusion that does not parse excludes nothing, and an address both included and
  // excluded is refused.
  const Case cases[] = {
      {"level below minimum", [](CRecipient& r) { r.MinimumSecurityLevel = 1; }, "127.0.0.1", 0, false, false},
      {"level at minimum", [](CRecipient& r) { r.MinimumSecurityLevel = 1; }, "127.0.0.1", 1, false, true},
      {"included pattern", [](CRecipient& r) { r.SpecifyLocation = 1; r.IncludedLocations = {"127.0.0.2"}; },
       "127.0.0.2", 0, false, true},
      {"other address", [](CRecipient& r) { r.SpecifyLocation = 1; r.IncludedLocations = {"127.0.0.2"}; },
       "127.0.0.1", 0, false, false},
      {"empty inclusions", [](CRecipient& r) { r.SpecifyLocation = 1; }, "127.0.0.1", 0, false, false},
      {"included and excluded", [](CRecipient& r) {
         r.SpecifyLocation = 1;
         r.IncludedLocations = {"127.*.*.*"};
         r.ExcludedLocations = {"127.*.*.*"};
       }, "127.0.0.1", 0, false, false},
      {"excluded elsewhere", [](CRecipient& r) {
         r.SpecifyLocation = 1;
         r.IncludedLocations = {"127.*.*.*"};
         r.ExcludedLocations = {"127.0.0.9"};
       }, "127.0.0.1", 0, false, true},
      {"unparsable inclusion", [](CRecipient& r) { r.SpecifyLocation = 1; r.IncludedLocations = {"", "junk"}; },
       "127.0.0.1", 0, false, false},
      {"unparsable exclusion", [](CRecipient& r) {
         r.SpecifyLocation = 1;
         r.IncludedLocations = {"*"};
         r.ExcludedLocations = {"junk"};
       }, "127.0.0.1", 0, false, true},
      {"request, checked", [](CRecipient& r) { r.SpecifyRequest = 1; }, "127.0.0.1", 0, false, false},
      {"request, skipped", [](CRecipient& r) { r.SpecifyRequest = 1; }, "127.0.0.1", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto right = OwnRight();
    auto recipient = std::make_unique<CRecipient>();
    c.setup(*recipient);
    right->AddRecipient(std::move(recipient));
    EXPECT_EQ(right->IsAllowed(Session("Alice", c.address, c.level), c.skip), c.allowed);
  }
}

TEST_F(RightTest, TimeRestrictionFollowsTheInjectedClock) {
  auto right = OwnRight();
  auto recipient = std::make_unique<CRecipient>();
  recipient->SpecifyTime = 1;
  recipient->TimeFilter.AddInclusion(std::make_unique<CTimeSlice>(
      CTimeSlice::kWeekdays, DateTime(1899, 12, 30, 9, 0, 0), DateTime(1899, 12, 30, 17, 0, 0)));
  right->AddRecipient(std::move(recipient));
  struct Case {
    int day, hour, minute, second;
    bool allowed;
  };
  // 2026-12-14 is a Monday, 2026-12-19 a Saturday.
  const Case cases[] = {{14, 9, 0, 0, true}, {14, 17, 0, 0, true}, {14, 17, 0, 1, false},
                        {14, 8, 59, 59, false}, {19, 12, 0, 0, false}};
  // The slice's end is inclusive to the second: 17:00:00 passes and 17:00:01 does not, 8:59:59
  // falls before the start, and Saturday noon is no weekday.
  for (const Case& c : cases) {
    const auto moment = LocalMoment(2026, 12, c.day, c.hour, c.minute, c.second);
    // Each case fixes the clock at one moment; TearDown restores the real clock.
    platform::SetClockForTesting([moment] { return moment; });
    EXPECT_EQ(right->IsAllowed(Session("Alice"), false), c.allowed) << c.day << " " << c.hour << ":" << c.minute;
  }
}

TEST_F(RightTest, DescribeRestrictions) {
  struct Case {
    uint32_t location, time, request;
    int32_t level;
    const char* text;
  };
  // A minimum level alone yields the bare prefix "Restricted by ": the level makes the recipient
  // restricted but adds no word to the list.
  const Case cases[] = {{0, 0, 0, 0, "Unrestricted Rights"},  {1, 0, 1, 0, "Restricted by location, request"},
                        {0, 1, 0, 0, "Restricted by time"},   {1, 1, 1, 0, "Restricted by location, time, request"},
                        {0, 0, 0, 2, "Restricted by "},       {0, 1, 1, 0, "Restricted by time, request"}};
  for (const Case& c : cases) {
    CRecipient recipient("Alice");
    recipient.SpecifyLocation = c.location;
    recipient.SpecifyTime = c.time;
    recipient.SpecifyRequest = c.request;
    recipient.MinimumSecurityLevel = c.level;
    EXPECT_EQ(recipient.DescribeRestrictions(), c.text);
    // DescribeRestrictions also stores its text in Description.
    EXPECT_EQ(recipient.Description, c.text);
  }
}

TEST_F(RightTest, SettingsRoundTripAndFindRemove) {
  CRight right;
  right.RightType = 1;
  right.Description = "Users can start/stop services";
  right.IncludeDefaultRights = 0;
  auto recipient = std::make_unique<CRecipient>("Alice");
  recipient->SpecifyLocation = 1;
  recipient->SpecifyTime = 1;
  recipient->MinimumSecurityLevel = 1;
  recipient->IncludedLocations = {"192.168.*.*", "10.0.0.1"};
  recipient->ExcludedLocations = {"192.168.1.1"};
  recipient->TimeFilter.AddInclusion(std::make_unique<CTimeSlice>(
      CTimeSlice::kWeekend, DateTime(1899, 12, 30, 0, 0, 0), DateTime(1899, 12, 30, 12, 0, 0)));
  // Location and time are on, so Description becomes "Restricted by location, time", the value
  // checked after loading.
  recipient->DescribeRestrictions();
  right.AddRecipient(std::move(recipient));
  right.AddRecipientForUser("Administrators");
  right.AddRecipientForUser("Bob");
  right.RemoveRecipient("Bob");
  // Removing Nobody, which has no recipient, leaves Alice and Administrators as the two recipients
  // loaded below.
  right.RemoveRecipient("Nobody");
  right.SaveSettings("Services\\Telnet\\Rights\\StartStop");
  right.SaveSettings("Services\\Telnet\\Rights\\StartStop");  // no duplicates on a second save

  CRight loaded;
  loaded.LoadSettings("Services\\Telnet\\Rights\\StartStop");
  EXPECT_EQ(loaded.RightType, 1u);
  EXPECT_EQ(loaded.Description, "Users can start/stop services");
  EXPECT_EQ(loaded.IncludeDefaultRights, 0u);
  ASSERT_EQ(loaded.Recipients().GetCount(), 2u);
  const CRecipient* first = loaded.FindRecipient("Alice");
  ASSERT_NE(first, nullptr);
  // Alice, added first, is still first after the load.
  EXPECT_EQ(first, loaded.Recipients().GetHead());
  EXPECT_EQ(first->Description, "Restricted by location, time");
  // The test never set SpecifyUser, yet it reads 1 after loading for a recipient made with a user
  // name.
  EXPECT_EQ(first->SpecifyUser, 1u);
  EXPECT_EQ(first->MinimumSecurityLevel, 1);
  EXPECT_EQ(first->IncludedLocations, (std::vector<std::string>{"192.168.*.*", "10.0.0.1"}));
  EXPECT_EQ(first->ExcludedLocations, (std::vector<std::string>{"192.168.1.1"}));
  EXPECT_EQ(first->TimeFilter.Inclusions().GetCount(), 1u);
  EXPECT_NE(loaded.FindRecipient("Administrators"), nullptr);
  EXPECT_EQ(loaded.FindRecipient("Bob"), nullptr);
}

// A session whose only request value is its method.
class MethodSession : public CSession {
 public:
  explicit MethodSession(std::string method) : m_method(std::move(method)) {}
  void GetActivityValue(uint32_t code, CPVDataObject& value) override {
    // 13 is the value index that the criterion in NoPostRecipient reads; every other index goes to
    // the base session.
    if (code == 13) {
      value.SetText(m_method);
    } else {
      CSession::GetActivityValue(code, value);
    }
  }
  std::string m_method;
};

// A recipient that allows every request but POST.
std::unique_ptr<CRecipient> NoPostRecipient() {
  auto recipient = std::make_unique<CRecipient>();
  recipient->SpecifyRequest = 1;
  auto criterion = std::make_unique<CRequestCriterion>();
  criterion->m_dataIndex = 13;
  criterion->m_comparison = CRequestCriterion::kEquals;
  criterion->m_value.SetText("POST");
  // m_not inverts the equality test, so the criterion holds for every method except POST.
  criterion->m_not = 1;
  auto filter = std::make_unique<CRequestFilter>();
  filter->AddCriterion(std::move(criterion));
  recipient->RequestFilter.AddFilter(std::move(filter));
  return recipient;
}

TEST_F(RightTest, RequestFiltersDecideOnceARequestIsKnown) {
  auto right = OwnRight();
  right->AddRecipient(NoPostRecipient());
  MethodSession get("GET");
  MethodSession post("POST");
  SessionFacts facts = Session("Alice");
  facts.session = &get;
  EXPECT_TRUE(right->IsAllowed(facts, false));
  facts.session = &post;
  EXPECT_FALSE(right->IsAllowed(facts, false));
  EXPECT_TRUE(right->IsAllowed(facts, true)) << "the connection is not yet a request";
  facts.session = nullptr;
  EXPECT_FALSE(right->IsAllowed(facts, false)) << "a request that cannot be checked is refused";
}

TEST_F(RightTest, RequestFiltersSurviveTheRightsSave) {
  // Regression: the recipient's request filter was neither loaded nor saved,
  // and the right's save deletes its section first, so an imported filter
  // was lost at the first save.
  CRight right;
  right.AddRecipient(NoPostRecipient());
  right.SaveSettings("Services\\WWW\\AccessRights");
  CRight loaded;
  loaded.LoadSettings("Services\\WWW\\AccessRights");
  // Saving the loaded copy rewrites the section from what LoadSettings read, so a filter it failed
  // to read would be gone from the next load.
  loaded.SaveSettings("Services\\WWW\\AccessRights");
  CRight again;
  again.LoadSettings("Services\\WWW\\AccessRights");
  // Turning default rights off after the load leaves the decisions below to the reloaded request
  // filter alone.
  again.SetIncludeDefaultRights(0);
  ASSERT_EQ(again.Recipients().GetCount(), 1u);
  ASSERT_EQ(again.Recipients().GetHead()->RequestFilter.GetCount(), 1u);
  MethodSession post("POST");
  MethodSession get("GET");
  SessionFacts facts = Session("Alice");
  facts.session = &post;
  EXPECT_FALSE(again.IsAllowed(facts, false));
  facts.session = &get;
  EXPECT_TRUE(again.IsAllowed(facts, false));
}

TEST_F(RightTest, HandEditedRecipientsDecideSafely) {
  // Numbers stored as text read as their defaults (restrictions off for the
  // flags); a recipient without a user name and with SpecifyUser names no one.
  WriteText("R\\Recipient0", "SpecifyUser", "1");
  WriteNumber("R\\Recipient1", "SpecifyUser", 1);
  WriteNumber("R\\Recipient2", "SpecifyLocation", 1);
  // The only included location of recipient 2 does not parse, so that recipient admits no address.
  WriteText("R\\Recipient2\\IncludedLocations", "999.1.1.1.1", "x");
  CRight right;
  right.LoadSettings("R");
  right.SetIncludeDefaultRights(0);
  ASSERT_EQ(right.Recipients().GetCount(), 3u);
  const auto* zero = right.Recipients().GetHead();
  EXPECT_EQ(zero->UserName, "");
  // Recipient 0 has no user name, and its SpecifyUser, stored as text, reads as off, so it matches
  // Alice.
  EXPECT_TRUE(zero->Matches(Session("Alice"), false));
  CRight onlyBroken;
  onlyBroken.SetIncludeDefaultRights(0);
  onlyBroken.LoadSettings("R");
  onlyBroken.RemoveRecipient("");  // the first, unrestricted one
  EXPECT_EQ(onlyBroken.Recipients().GetCount(), 2u);
  // What remains is recipient 1, which names no one, and recipient 2, which admits no address, so
  // Alice is refused.
  EXPECT_FALSE(onlyBroken.IsAllowed(Session("Alice"), false));
}

}  // namespace

namespace {

TEST_F(RightTest, ConcurrentDecisionsWhileTheDatabaseChanges) {
  // Decisions on many threads while another thread adds and removes members
  // and groups: every decision for the steady member stays "allowed", the
  // changing one never crashes a decision.
  auto* team = static_cast<CGroup*>(link.database.Add(std::make_unique<CGroup>("Team", "")));
  team->AddMember(*alice);
  link.defaults[0].AddRecipientForUser("Team");
  // Alice reaches the service only as a member of Team through defaults[0], so every decision
  // reads the group that the changer keeps editing.
  CRight service;  // includes the default access right
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> deciders;
  for (int t = 0; t < 4; ++t) {
    deciders.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        if (!service.IsAllowed(Session("Alice"), false)) ++wrong;
        // The outcome for Temp depends on timing and is not checked.
        service.IsAllowed(Session("Temp"), false);
      }
    });
  }
  std::thread changer([&] {
    for (int i = 0; i < 500; ++i) {
      // Add, join and remove happen under one hold of the database's guard, so a reader taking the
      // same guard sees Temp either absent or already in Team.
      CGroupMemberDatabase::Guard guard(link.database);
      auto* temp = link.database.Add(std::make_unique<CUser>("Temp", "", "", ""));
      static_cast<CGroup*>(link.database.FindMember("Team", true))->AddMember(*temp);
      link.database.Remove("Temp");
    }
  });
  changer.join();
  // stop is set only after the changer is done, so deciders run through the whole change unless
  // they finish their 2000 passes first.
  stop = true;
  for (auto& thread : deciders) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Being consulted from many threads leaves defaults[0] with its flag at 0.
  EXPECT_EQ(link.defaults[0].GetIncludeDefaultRights(), 0u);
}

}  // namespace

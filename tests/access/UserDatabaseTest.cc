/*
 * Drives CGroupMemberDatabase through users and groups kept in the settings store that the
 * TestStore fixture provides. It covers the built-in defaults, group nesting and cycles, members
 * that have gone stale, replacing entries by name, saving and loading, hand-written store values,
 * balance arithmetic and audit files. The fixture helpers look up or add entries by name and cast
 * them to the kind that was asked for. Saving rewrites a whole section, so entries and members
 * removed in memory do not come back after a load.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "access/CGroup.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CUser.h"
#include "logging/CLogFile.h"
#include "tests/access/AccessTestSupport.h"

using platform::Currency;

namespace {

class UserDatabaseTest : public TestStore {
 protected:
  // The second argument of FindMember selects groups (true) or users (false), and the static cast
  // relies on that choice.
  CUser* User(const std::string& name) { return static_cast<CUser*>(db.FindMember(name, false)); }
  CGroup* Group(const std::string& name) { return static_cast<CGroup*>(db.FindMember(name, true)); }
  // Add takes ownership and returns the stored object, which the database owns from then on.
  CUser* AddUser(const std::string& name) { return static_cast<CUser*>(db.Add(std::make_unique<CUser>(name, "", "", ""))); }
  CGroup* AddGroup(const std::string& name) { return static_cast<CGroup*>(db.Add(std::make_unique<CGroup>(name, ""))); }

  CGroupMemberDatabase db;
};

// The built-ins are the users Administrator and Guest and the groups Administrators and Users. In
// a MemberMap a value of 0 marks a user member; Team appears later with 1 as a group member.
TEST_F(UserDatabaseTest, EnsureDefaultsCreatesTheFourBuiltInEntriesOnce) {
  db.EnsureDefaults();
  ASSERT_EQ(db.GetCount(), 4u);
  EXPECT_EQ(User("Administrator")->Description, "Built in account for administering this server");
  EXPECT_EQ(User("Administrator")->UserMustChangePassword, 1u);
  EXPECT_EQ(User("Guest")->Description, "Built in account for guest access to this server");
  EXPECT_EQ(Group("Administrators")->Description, "Members can administer this server");
  EXPECT_EQ(Group("Users")->Description, "Ordinary users");
  EXPECT_EQ(Group("Administrators")->Members(), (CGroup::MemberMap{{"Administrator", 0}}));
  EXPECT_EQ(Group("Users")->Members(), (CGroup::MemberMap{{"Administrator", 0}, {"Guest", 0}}));

  // Saved, loaded into a fresh database and completed again: nothing twice.
  db.SaveSettings("UserDatabase");
  CGroupMemberDatabase again;
  again.LoadSettings("UserDatabase");
  again.EnsureDefaults();
  again.SaveSettings("UserDatabase");
  EXPECT_EQ(again.GetCount(), 4u);
  // One subsection per entry shows that saving the completed copy did not add duplicates.
  EXPECT_EQ(EnumSubsections("UserDatabase").size(), 4u);
  EXPECT_EQ(static_cast<CGroup*>(again.FindMember("Users", true))->Members().size(), 2u);
}

// EnsureDefaults still adds the missing entries but leaves an existing Administrators group as it
// is, without members.
TEST_F(UserDatabaseTest, ExistingAdministratorsGroupIsNotChanged) {
  AddGroup("Administrators");
  db.EnsureDefaults();
  EXPECT_NE(User("Administrator"), nullptr);
  EXPECT_TRUE(Group("Administrators")->Members().empty());
}

TEST_F(UserDatabaseTest, NestedGroupsCyclesAndStaleMembers) {
  CUser* alice = AddUser("Alice");
  AddUser("Bob");
  CGroup* outer = AddGroup("Outer");
  CGroup* middle = AddGroup("Middle");
  CGroup* inner = AddGroup("Inner");
  inner->AddMember(*alice);
  middle->AddMember(*inner);
  outer->AddMember(*middle);
  // A cycle back to the outer group must not recurse without end.
  inner->AddMember(*outer);
  EXPECT_TRUE(outer->IncludesUser("Alice"));
  EXPECT_FALSE(outer->IncludesUser("Bob"));
  EXPECT_FALSE(outer->IncludesUser("alice"));  // names are case-sensitive
  // A user includes itself, matched on its exact name.
  EXPECT_TRUE(alice->IncludesUser("Alice"));
  EXPECT_FALSE(alice->IncludesUser("alice"));

  // A deleted user answers false and is forgotten by the group afterwards.
  EXPECT_TRUE(db.Remove("Alice"));
  // Remove returns true only while the entry exists.
  EXPECT_FALSE(db.Remove("Alice"));
  EXPECT_FALSE(outer->IncludesUser("Alice"));
  EXPECT_EQ(inner->Members().count("Alice"), 0u);
  // A member replaced by an object of the other kind is dropped too.
  db.Add(std::make_unique<CUser>("Inner", "", "", ""));
  EXPECT_FALSE(outer->IncludesUser("Inner"));
  EXPECT_EQ(Group("Middle")->Members().count("Inner"), 0u);
}

// Adding a second user with the same name must destroy the first. The weak_ptr expiring shows that
// the old object released its audit file.
TEST_F(UserDatabaseTest, ReplacingAnEntryDestroysTheOldObject) {
  std::weak_ptr<CLogFile> oldFile;
  {
    // An audit file left open by a leaked object would stay open for good.
    WriteText("Settings", "AuditDirectory", (std::filesystem::temp_directory_path() / "access-audit").string());
    CUser* first = AddUser("Carol");
    first->AuditUser = 1;
    first->OpenAuditFile();
    ASSERT_NE(first->AuditFile(), nullptr);
    oldFile = first->AuditFile();
  }
  AddUser("Carol");
  EXPECT_TRUE(oldFile.expired());
  EXPECT_EQ(db.GetCount(), 1u);
}

// Fills every field that gets persisted, including the 32-bit maximum and a negative 64-bit
// balance, then checks the raw stored values and a load into a fresh database.
TEST_F(UserDatabaseTest, UserSettingsRoundTripWithScrambledPassword) {
  auto user = std::make_unique<CUser>("Dave", "Dave Jones", "s3cret-Pass", "A user");
  user->ClientSendTraffic = 1;
  user->ClientRecvTraffic = 2;
  user->NonClientSendTraffic = 3;
  user->NonClientRecvTraffic = 4294967295u;
  user->TimeOnLine = 5;
  user->OpeningBalance = Currency(-123456789012345);
  user->TimeRate = Currency(25000);
  user->AccountEnabled = 0;
  user->UserCannotChangePassword = 1;
  user->AuditUser = 1;
  user->AuditOptions = 16 | 256;
  db.Add(std::move(user));
  db.SaveSettings("UserDatabase");

  const std::string stored = ReadText("UserDatabase\\Dave", "Password", "");
  // The stored password has the same length as the plain text but does not contain it; loading
  // turns it back into the original.
  EXPECT_EQ(stored.size(), std::string("s3cret-Pass").size());
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(ReadText("UserDatabase\\Dave", "Type", ""), "User");
  // The Hi and Lo numbers are the two halves of the 64-bit amount.
  const auto raw = static_cast<uint64_t>(int64_t{-123456789012345});
  EXPECT_EQ(ReadNumber("UserDatabase\\Dave", "OpeningBalanceHi", 0), static_cast<uint32_t>(raw >> 32));
  EXPECT_EQ(ReadNumber("UserDatabase\\Dave", "OpeningBalanceLo", 0), static_cast<uint32_t>(raw));

  CGroupMemberDatabase loaded;
  loaded.LoadSettings("UserDatabase");
  const auto* dave = static_cast<CUser*>(loaded.FindMember("Dave", false));
  ASSERT_NE(dave, nullptr);
  EXPECT_EQ(dave->Password, "s3cret-Pass");
  EXPECT_EQ(dave->RealName, "Dave Jones");
  EXPECT_EQ(dave->Description, "A user");
  EXPECT_EQ(dave->NonClientRecvTraffic, 4294967295u);
  EXPECT_EQ(dave->TimeOnLine, 5u);
  EXPECT_EQ(dave->OpeningBalance, Currency(-123456789012345));
  EXPECT_EQ(dave->TimeRate, Currency(25000));
  EXPECT_EQ(dave->AccountEnabled, 0u);
  EXPECT_EQ(dave->UserCannotChangePassword, 1u);
  // 272 is the 16 | 256 set above.
  EXPECT_EQ(dave->AuditOptions, 272u);
}

TEST_F(UserDatabaseTest, SaveForgetsDeletedEntriesAndRemovedMembers) {
  db.EnsureDefaults();
  CUser* erin = AddUser("Erin");
  CGroup* staff = AddGroup("Staff");
  CGroup* team = AddGroup("Team");
  staff->AddMember(*erin);
  staff->AddMember(*team);
  team->AddMember(*erin);
  db.SaveSettings("UserDatabase");
  // Erin leaves Staff directly but is still in it through Team; after a
  // restart she must not be a direct member again.
  staff->RemoveMember("Erin");
  db.Remove("Guest");
  db.SaveSettings("UserDatabase");
  CGroupMemberDatabase loaded;
  loaded.LoadSettings("UserDatabase");
  EXPECT_EQ(loaded.Lookup("Guest"), nullptr);
  EXPECT_EQ(static_cast<CGroup*>(loaded.FindMember("Staff", true))->Members(), (CGroup::MemberMap{{"Team", 1}}));
  EXPECT_TRUE(loaded.FindMember("Staff", true)->IncludesUser("Erin"));
}

TEST_F(UserDatabaseTest, HandEditedStoreLoadsWithDefaults) {
  // Wrong value types and missing values read as the defaults; unknown types
  // are skipped; an entry without a Name keeps its key as name.
  WriteNumber("UserDatabase\\Frank", "Type", 1);
  WriteText("UserDatabase\\Gina", "Type", "User");
  WriteText("UserDatabase\\Gina", "AccountEnabled", "no");
  WriteText("UserDatabase\\Gina", "ClientSendTraffic", "many");
  WriteText("UserDatabase\\Hugo", "Type", "Group");
  WriteText("UserDatabase\\Hugo", "Name", "Hugo");
  WriteText("UserDatabase\\Hugo\\Members", "Gina", "a group");
  WriteText("UserDatabase\\Ivy", "Type", "Robot");
  db.LoadSettings("UserDatabase");
  EXPECT_EQ(db.GetCount(), 2u);
  ASSERT_NE(User("Gina"), nullptr);
  EXPECT_EQ(User("Gina")->AccountEnabled, 1u);
  EXPECT_EQ(User("Gina")->ClientSendTraffic, 0u);
  ASSERT_NE(Group("Hugo"), nullptr);
  EXPECT_TRUE(Group("Hugo")->IncludesUser("Gina"));
}

// Amounts are in ten-thousandths, with 10000 meaning 1.0000. Traffic is charged per 1048576 bytes
// and time per hour, and both charges are subtracted from the opening balance. 1048575 bytes comes
// to 9999.99 units and is cut down to 9999. 4000000000 seconds is 1111111.11 hours, giving
// 11111111111 units.
TEST_F(UserDatabaseTest, ClosingBalance) {
  struct Case {
    uint32_t bytes;
    int64_t rate;
    uint32_t seconds;
    int64_t timeRate;
    int64_t opening;
    int64_t closing;
  };
  const Case cases[] = {
      {1048576, 10000, 0, 0, 0, -10000},  // one megabyte at 1.0000: exactly 1.0000
      {1048575, 10000, 0, 0, 0, -9999},   // 9999 units: 0.9999
      {0, 0, 3600, 20000, 50000, 30000},  // one hour at 2.0000 from 5.0000
      // Long presence: ten-thousandths of an hour beyond 32 bits.
      {0, 0, 4000000000u, 10000, 0, -11111111111},
  };
  for (const Case& c : cases) {
    CUser user("U", "", "", "");
    user.ClientSendTraffic = c.bytes;
    user.ClientSendTrafficRate = Currency(c.rate);
    user.TimeOnLine = c.seconds;
    user.TimeRate = Currency(c.timeRate);
    user.OpeningBalance = Currency(c.opening);
    user.ComputeClosingBalance();
    EXPECT_EQ(user.ClosingBalance, Currency(c.closing)) << c.bytes << " " << c.seconds;
  }
  // A charge too large for the amount type gives a Currency with status kInvalid, not a wrapped
  // value.
  CUser huge("U", "", "", "");
  huge.TimeOnLine = 4000000000u;
  huge.TimeRate = Currency(INT64_MAX / 2);
  huge.ComputeClosingBalance();
  EXPECT_EQ(huge.ClosingBalance.GetStatus(), Currency::kInvalid);
}

// With auditing off no file is opened. With it on, the file named after the user is created in the
// configured directory, which the test removed beforehand.
TEST_F(UserDatabaseTest, AuditFileOpensInTheAuditDirectoryOrSwitchesAuditingOff) {
  const auto dir = std::filesystem::temp_directory_path() / ("access-audit-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  WriteText("Settings", "AuditDirectory", dir.string());
  CUser user("Jack", "", "", "");
  user.OpenAuditFile();
  EXPECT_EQ(user.AuditFile(), nullptr);  // auditing off: no file
  user.AuditUser = 1;
  user.OpenAuditFile();
  ASSERT_NE(user.AuditFile(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "Jack.log"));
  // A name that is no plain file name cannot place a file anywhere.
  CUser escape("../escape", "", "", "");
  escape.AuditUser = 1;
  escape.OpenAuditFile();
  EXPECT_EQ(escape.AuditFile(), nullptr);
  EXPECT_EQ(escape.AuditUser, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace

// The archive forms of access control: field order against golden bytes where
// the order is the point, round trips for the containers, and the loads that
// must refuse what does not fit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/AccessClasses.h"
#include "access/CGroup.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CLocationArray.h"
#include "access/CRight.h"
#include "access/CTimeFilter.h"
#include "access/CUser.h"
#include "webproxy/CCachePurgeCriterion.h"
#include "webproxy/CRequestFilter.h"
#include "platform/CArchive.h"
#include "tests/access/AccessTestSupport.h"

namespace {

// All tests share one catalog with the access classes registered in the constructor, so any object
// written with WriteObject carries a class record that the reading archive can turn back into the
// right type.
class ArchiveFormsTest : public testing::Test {
 protected:
  ArchiveFormsTest() { RegisterAccessClasses(catalog); }

  // Store calls Serialize directly, so the result holds only the object's fields and no class
  // record, which lets it be compared byte for byte and passed straight to Load.
  std::string Store(CObject& object, bool tagged = false) {
    CArchive out(&catalog);
    if (tagged) {
      out.WriteObject(&object);
    } else {
      object.Serialize(out);
    }
    return out.Bytes();
  }
  // Load also requires that Serialize consumed every byte: a field written but not read, or read
  // one time too many, fails here even when the checked values come out right.
  void Load(const std::string& bytes, CObject& object) {
    CArchive in(bytes, &catalog);
    object.Serialize(in);
    EXPECT_EQ(in.Remaining(), 0u);
  }

  CClassCatalog catalog;
  TestAccessLink link;  // groups resolve their members in link.database
};

TEST_F(ArchiveFormsTest, TimeSliceFieldsInOrder) {
  CTimeSlice slice(CTimeSlice::kWeekdays, platform::DateTime(1899, 12, 30, 9, 0, 0),
                   platform::DateTime(1899, 12, 30, 18, 0, 0));
  slice.Name = "Day";
  slice.Description = "d";
  const std::string bytes = Store(slice);
  // Name, Description, Every, CheckTime, EveryWhat, then two date-times
  // (status, real): 9:00 is 0.375 days, 18:00 0.75.
  const std::string expected = std::string("\x03" "Day" "\x01" "d", 6) + std::string("\x01\0\0\0\x01\0\0\0\x3e\0\0\0", 12) +
                               std::string("\0\0\0\0\0\0\0\0\0\0\xd8\x3f", 12) +
                               std::string("\0\0\0\0\0\0\0\0\0\0\xe8\x3f", 12);
  // The literal fixes the order and width of every field, so reordering fields in the slice's
  // Serialize fails this check even if the round trip below still agrees.
  EXPECT_EQ(bytes, expected);
  CTimeSlice loaded;
  Load(bytes, loaded);
  EXPECT_EQ(loaded.EveryWhat, CTimeSlice::kWeekdays);
  EXPECT_EQ(loaded.EndTime, slice.EndTime);
}

TEST_F(ArchiveFormsTest, TimeFilterLoadKeepsOnlyTheReceivedSlices) {
  CTimeFilter sent("Office", "");
  sent.AddInclusion(std::make_unique<CTimeSlice>());
  sent.AddInclusion(std::make_unique<CTimeSlice>());
  sent.AddExclusion(std::make_unique<CTimeSlice>());
  const std::string bytes = Store(sent);

  CTimeFilter target;
  // The target starts with five exclusions and no inclusions; loading must replace both lists,
  // since a load that appended would report 6 exclusions instead of 1.
  for (int i = 0; i < 5; ++i) target.AddExclusion(std::make_unique<CTimeSlice>());
  Load(bytes, target);
  EXPECT_EQ(target.Inclusions().GetCount(), 2u);
  EXPECT_EQ(target.Exclusions().GetCount(), 1u);
  // Two slices of one class: the class record once, then 32768 + its index.
  EXPECT_NE(bytes.find("CTimeSlice"), std::string::npos);
  // A second search starting just past the first hit finds nothing, so the class name is written
  // only once for all three slices.
  EXPECT_EQ(bytes.find("CTimeSlice", bytes.find("CTimeSlice") + 1), std::string::npos);
}

TEST_F(ArchiveFormsTest, UserTravelsWithItsPasswordScrambled) {
  CUser user("Carol", "Carol C", "s3cret!", "");
  user.ClientSendTraffic = 5;
  user.OpeningBalance = platform::Currency(123456);
  user.UserMustChangePassword = 1;
  user.AuditOptions = 255;
  const std::string bytes = Store(user);
  // The plain password text must not appear anywhere in the stored bytes, yet the load below
  // recovers it exactly.
  EXPECT_EQ(bytes.find("s3cret!"), std::string::npos);
  CUser loaded;
  Load(bytes, loaded);
  EXPECT_EQ(loaded.Password, "s3cret!");
  EXPECT_EQ(loaded.RealName, "Carol C");
  EXPECT_EQ(loaded.ClientSendTraffic, 5u);
  EXPECT_EQ(loaded.OpeningBalance, platform::Currency(123456));
  EXPECT_EQ(loaded.UserMustChangePassword, 1u);
  EXPECT_EQ(loaded.AuditOptions, 255u);
  // 2 texts + RealName + password + 5 counters + 7 currencies + 5 flags.
  EXPECT_EQ(bytes.size(), 7u + 8u + 8u + 5 * 4 + 7 * 12 + 5 * 4);
}

TEST_F(ArchiveFormsTest, UserDatabaseRoundTripAndAdministratorsKeepTheAdministrator) {
  CGroupMemberDatabase& db = link.database;
  db.EnsureDefaults();
  // Administrator is taken out of the Administrators group before saving; the last check expects
  // exactly one Administrator member after loading, so the load restores it.
  auto* admins = static_cast<CGroup*>(db.FindMember("Administrators", true));
  admins->RemoveMember("Administrator");
  const std::string bytes = Store(db);

  CGroupMemberDatabase loaded;
  // The stale user must not survive: after loading, the count is 4 and Stale is gone, so the load
  // rebuilds the database from the bytes alone.
  loaded.Add(std::make_unique<CUser>("Stale", "", "", ""));
  Load(bytes, loaded);
  EXPECT_EQ(loaded.GetCount(), 4u);
  EXPECT_EQ(loaded.Lookup("Stale"), nullptr);
  EXPECT_NE(loaded.FindMember("Guest", false), nullptr);
  EXPECT_EQ(static_cast<CGroup*>(loaded.FindMember("Administrators", true))->Members().count("Administrator"), 1u);
}

TEST_F(ArchiveFormsTest, UserDatabaseRefusesEntriesThatDoNotMatchTheirKey) {
  // Builds a one-entry database archive by hand: a count of 1, the key text, then the tagged
  // object, so key and object can be made to disagree.
  const auto entry = [&](const std::string& key, CObject& object) {
    CArchive out(&catalog);
    out.WriteCount(1);
    out.WriteText(key);
    out.WriteObject(&object);
    return out.Bytes();
  };
  CUser alice("Alice", "", "", "");
  CRight notAMember;
  // Three refused entries: a user under a key that is not its name, a user under an empty key, and
  // a CRight in a database of users and groups; each throw must leave no entry under
  // Administrator.
  for (const std::string& bytes : {entry("Administrator", alice), entry("", alice), entry("Right", notAMember)}) {
    CGroupMemberDatabase loaded;
    CArchive in(bytes, &catalog);
    EXPECT_THROW(loaded.Serialize(in), CArchiveException);
    EXPECT_EQ(loaded.Lookup("Administrator"), nullptr);
  }
}

TEST_F(ArchiveFormsTest, RightWithRecipientsRoundTrip) {
  CRight right;
  right.RightType = 7;
  right.Description = "Users can modify system policies";
  right.SetIncludeDefaultRights(0);
  auto recipient = std::make_unique<CRecipient>("Staff");
  recipient->SpecifyLocation = 1;
  recipient->IncludedLocations = {"10.*.*.*", "192.168.1.*"};
  recipient->ExcludedLocations = {"10.0.0.1"};
  recipient->MinimumSecurityLevel = 2;
  recipient->TimeFilter.AddInclusion(std::make_unique<CTimeSlice>());
  right.AddRecipient(std::move(recipient));
  right.AddRecipientForUser("Administrators");
  const std::string bytes = Store(right);

  CRight loaded;
  // This recipient must be gone after the load; the last check looks for it.
  loaded.AddRecipientForUser("Stale");
  Load(bytes, loaded);
  EXPECT_EQ(loaded.RightType, 7u);
  EXPECT_EQ(loaded.GetIncludeDefaultRights(), 0u);
  ASSERT_EQ(loaded.Recipients().GetCount(), 2u);
  // GetHead returns Staff, the recipient added first, so recipient order survives the round trip.
  const CRecipient* first = loaded.Recipients().GetHead();
  EXPECT_EQ(first->UserName, "Staff");
  EXPECT_EQ(first->IncludedLocations, (std::vector<std::string>{"10.*.*.*", "192.168.1.*"}));
  EXPECT_EQ(first->ExcludedLocations, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(first->MinimumSecurityLevel, 2);
  EXPECT_EQ(first->TimeFilter.Inclusions().GetCount(), 1u);
  EXPECT_EQ(loaded.FindRecipient("Stale"), nullptr);
}

TEST_F(ArchiveFormsTest, RecipientCarriesItsRequestFiltersWithTheirClasses) {
  CRecipient recipient;
  recipient.SpecifyRequest = 1;
  auto filter = std::make_unique<CRequestFilter>();
  filter->Name = "Big GETs";
  auto method = std::make_unique<CRequestCriterion>();
  method->m_dataIndex = 12;
  method->m_value.SetText("GET");
  method->m_not = 1;
  filter->AddCriterion(std::move(method));
  // The second criterion is a CCachePurgeCriterion, so the load must recreate it from its class
  // record rather than as the base criterion type.
  auto size = std::make_unique<CCachePurgeCriterion>();
  size->m_comparison = CRequestCriterion::kGreaterThan;
  size->m_value.SetUnsigned(100000);
  filter->AddCriterion(std::move(size));
  recipient.RequestFilter.AddFilter(std::move(filter));
  const std::string bytes = Store(recipient);

  CRecipient loaded;
  loaded.RequestFilter.AddFilter(std::make_unique<CRequestFilter>());
  Load(bytes, loaded);
  ASSERT_EQ(loaded.RequestFilter.GetCount(), 1u);
  const CRequestFilter* read = loaded.RequestFilter.GetHead();
  EXPECT_EQ(read->Name, "Big GETs");
  ASSERT_EQ(read->Criteria().GetCount(), 2u);
  const CRequestCriterion* first = read->Criteria().GetHead();
  EXPECT_EQ(first->m_dataIndex, 12);
  EXPECT_EQ(first->m_not, 1u);
  EXPECT_TRUE(first->m_value.EqualsText("GET"));
  EXPECT_NE(dynamic_cast<const CCachePurgeCriterion*>(read->Criteria().GetTail()), nullptr);

  // A criterion of any other class is refused.
  CUser stranger("x", "", "", "");
  // Hand-built filter bytes: two texts, a criterion count of 1, then a CUser where a criterion
  // belongs.
  CArchive out(&catalog);
  out.WriteText("f");
  out.WriteText("");
  out.WriteCount(1);
  out.WriteObject(&stranger);
  CRequestFilter refused;
  CArchive in(out.Bytes(), &catalog);
  EXPECT_THROW(refused.Serialize(in), CArchiveException);
}

TEST_F(ArchiveFormsTest, LocationsRoundTripAndRecompileTheirPatterns) {
  CLocationArray locations;
  locations.Add(std::make_unique<CLocation>("127.0.0.*", "Carol"));
  locations.Add(std::make_unique<CLocation>("10.*", "Dave"));
  std::string bytes = Store(locations);
  // A stored compiled form that disagrees with the pattern is not trusted.
  const size_t at = bytes.find("127000000");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 9, "?????????");

  CLocationArray loaded;
  loaded.Add(std::make_unique<CLocation>("1.1.1.1", "Stale"));
  Load(bytes, loaded);
  ASSERT_EQ(loaded.GetSize(), 2u);
  EXPECT_EQ(loaded.UserForAddress("127.0.0.9"), "Carol");
  EXPECT_EQ(loaded.UserForAddress("1.1.1.1"), "");
}

}  // namespace

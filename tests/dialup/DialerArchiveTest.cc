// The dialer in its archive form, as a console reads and replaces it:
// profiles by name with their rights, the password scrambled on the wire,
// profiles of a known name changed in place, others dropped, and a form that
// ends early or files a profile under another name refused.
#include <gtest/gtest.h>

#include "access/AccessClasses.h"
#include "access/CRecipient.h"
#include "dialup/CDialer.h"
#include "platform/CArchive.h"
#include "platform/CClassCatalog.h"

namespace {

class DialerArchiveTest : public testing::Test {
 protected:
  DialerArchiveTest() { RegisterAccessClasses(catalog); }

  static std::shared_ptr<CDialerProfile> Profile(CDialer& dialer, const std::string& name, const std::string& entry) {
    auto profile = std::make_shared<CDialerProfile>(&dialer);
    profile->Name = name;
    profile->ProfileName = entry;
    profile->Username = "alice";
    profile->Password = "pw-" + name;
    dialer.AddProfile(profile);
    return profile;
  }

  std::string Stored(CDialer& dialer) {
    CArchive out(&catalog);
    dialer.Serialize(out);
    return out.Bytes();
  }

  CClassCatalog catalog;
};

TEST_F(DialerArchiveTest, ProfilesTravelByNameAndKnownOnesChangeInPlace) {
  CDialer sent;
  auto work = Profile(sent, "Work", "isp");
  work->AutoConnect = 0;
  work->DisconnectAfter = 600;
  work->Domain = "CORP";
  work->Retries = 5;
  work->AccessRight.AddRecipientForUser("Staff");
  Profile(sent, "Home", "modem");
  sent.SetLocalSites({"intranet", "10.1."});
  const std::string bytes = Stored(sent);
  EXPECT_EQ(bytes.find("pw-Work"), std::string::npos);
  EXPECT_EQ(bytes.find("pw-Home"), std::string::npos);

  CDialer live;
  auto kept = Profile(live, "Work", "old-isp");
  Profile(live, "Gone", "other");
  CArchive in(bytes, &catalog);
  live.Serialize(in);
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_EQ(live.Profiles().GetCount(), 2u);
  EXPECT_EQ(live.FindProfile("Gone"), nullptr);
  // The same object (a dial in progress would hold it), with the new settings.
  ASSERT_EQ(live.FindProfile("Work"), kept);
  const CDialerProfile::Settings s = kept->GetSettings();
  EXPECT_EQ(s.profileName, "isp");
  EXPECT_EQ(s.password, "pw-Work");
  EXPECT_EQ(s.domain, "CORP");
  EXPECT_EQ(s.retries, 5);
  EXPECT_EQ(s.autoConnect, 0);
  EXPECT_EQ(s.disconnectAfter, 600);
  EXPECT_NE(kept->AccessRight.FindRecipient("Staff"), nullptr);
  ASSERT_NE(live.FindProfile("Home"), nullptr);
  EXPECT_EQ(live.FindProfile("Home")->GetSettings().password, "pw-Home");
  EXPECT_EQ(live.GetLocalSites(), (std::vector<std::string>{"intranet", "10.1."}));
  // Written again, the form is the same.
  EXPECT_EQ(Stored(live), bytes);
}

TEST_F(DialerArchiveTest, AShortFormOrAProfileUnderAnotherNameIsRefused) {
  CDialer sent;
  Profile(sent, "Work", "isp");
  const std::string bytes = Stored(sent);
  for (size_t cut = 0; cut < bytes.size(); cut += 5) {
    CDialer partial;
    CArchive in(std::string_view(bytes).substr(0, cut), &catalog);
    EXPECT_THROW(partial.Serialize(in), CArchiveException) << cut;
  }
  std::string renamed = bytes;
  const size_t at = renamed.find("Work");
  ASSERT_NE(at, std::string::npos);
  renamed[at] = 'V';  // the map's key only; the profile still calls itself "Work"
  CDialer refused;
  CArchive in(renamed, &catalog);
  EXPECT_THROW(refused.Serialize(in), CArchiveException);
}

}  // namespace

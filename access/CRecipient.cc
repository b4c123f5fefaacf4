/*
 * Decides whether a session falls within one recipient of a right, and stores the recipient both
 * in an archive and in a settings section tree. Matching runs in a fixed order: security level,
 * then user or group membership from the user database under its lock, then address patterns, the
 * time of week and finally the request filters. It returns false at the first failed test or on
 * any exception. Address patterns are kept as value names in their own subsections, which
 * LoadSettings reads back as lists.
 */
#include "access/CRecipient.h"

#include "access/CAccessLink.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CIPFilter.h"
#include "access/SectionValues.h"
#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

namespace {

// The old tree is deleted first, so patterns removed from the list do not survive in the store.
// Each pattern becomes a value name holding 0, and only the name is read back.
void SavePatterns(const std::string& section, const std::vector<std::string>& patterns) {
  DeleteSectionTree(section);
  OpenSection(section);
  for (const std::string& pattern : patterns) WriteNumber(section, pattern, 0);
}

}  // namespace

// Unlike the default constructor, this one turns the user test on, so only sessions the named user
// or group includes can match.
CRecipient::CRecipient(const std::string& userOrGroup) : UserName(userOrGroup), SpecifyUser(1) {}

// Storing and loading share this one sequence, so the fields must keep the same order on both
// sides.
void CRecipient::Serialize(CArchive& archive) {
  archive.Transfer(UserName);
  archive.Transfer(Description);
  archive.Transfer(SpecifyUser);
  archive.Transfer(SpecifyLocation);
  archive.Transfer(SpecifyTime);
  archive.Transfer(SpecifyRequest);
  archive.Transfer(MinimumSecurityLevel);
  archive.TransferTexts(IncludedLocations);
  archive.TransferTexts(ExcludedLocations);
  TimeFilter.Serialize(archive);
  RequestFilter.Serialize(archive);
}

bool CRecipient::AnyPatternMatches(const std::vector<std::string>& patterns, const std::string& address) {
  for (const std::string& pattern : patterns) {
    // Each pattern is parsed again on every call. An empty list yields false.
    if (CIPFilter(pattern).Matches(address)) return true;
  }
  return false;
}

bool CRecipient::MatchesUser(const std::string& userName) const {
  CAccessLink* link = CAccessLink::Get();
  // Without an access link, or when UserName has no entry, no user matches.
  if (!link) return false;
  CGroupMemberDatabase& database = link->UserDatabase();
  CGroupMemberDatabase::Guard guard(database);
  const CFilterComponent* member = database.Lookup(UserName);
  // The stored user or group entry decides membership, so a group name can match each of its
  // members.
  return member && member->IncludesUser(userName);
}

bool CRecipient::Matches(const SessionFacts& session, bool skipRequestFilters) const {
  try {
    // A session below the minimum level is refused before any database lookup.
    if (session.securityLevel < MinimumSecurityLevel) return false;
    if (SpecifyUser && !MatchesUser(session.userName)) return false;
    if (SpecifyLocation) {
      // An address must match an included pattern and no excluded one. One matched by both lists
      // is refused, and an empty included list refuses every address.
      if (!AnyPatternMatches(IncludedLocations, session.clientAddress)) return false;
      if (AnyPatternMatches(ExcludedLocations, session.clientAddress)) return false;
    }
    // The time test uses the moment of the check, not when the session began.
    if (SpecifyTime && !TimeFilter.Matches(platform::DateTime::Now())) return false;
    if (SpecifyRequest && !skipRequestFilters) {
      // A request restriction that cannot be checked must not open the door.
      if (!session.session || !RequestFilter.MatchesRequest(*session.session)) return false;
    }
    return true;
  } catch (...) {
    // A recipient that cannot be checked admits nobody; the session records
    // the refusal.
    return false;
  }
}

std::string CRecipient::DescribeRestrictions() {
  // For example, with location and request set the text is "Restricted by location, request". With
  // nothing set and level 0 it is the unrestricted text.
  if (SpecifyLocation || SpecifyTime || SpecifyRequest || MinimumSecurityLevel != 0) {
    std::string text = "Restricted by ";
    bool any = false;
    if (SpecifyLocation) {
      text += "location";
      any = true;
    }
    if (SpecifyTime) {
      if (any) text += ", ";
      text += "time";
      any = true;
    }
    if (SpecifyRequest) {
      if (any) text += ", ";
      text += "request";
    }
    Description = text;
  } else {
    Description = "Unrestricted Rights";
  }
  return Description;
}

void CRecipient::SaveSettings(const std::string& section) {
  WriteText(section, "UserName", UserName);
  WriteText(section, "Description", Description);
  WriteNumber(section, "SpecifyUser", SpecifyUser);
  WriteNumber(section, "SpecifyLocation", SpecifyLocation);
  WriteNumber(section, "SpecifyTime", SpecifyTime);
  WriteNumber(section, "SpecifyRequest", SpecifyRequest);
  // The signed level is stored as its unsigned bit pattern and cast back on load, so -1
  // round-trips through 4,294,967,295.
  WriteNumber(section, "MinimumSecurityLevel", static_cast<uint32_t>(MinimumSecurityLevel));
  SavePatterns(section + "\\IncludedLocations", IncludedLocations);
  SavePatterns(section + "\\ExcludedLocations", ExcludedLocations);
  TimeFilter.SaveSettings(section + "\\TimeFilter");
  RequestFilter.SaveToRegistry(section + "\\RequestFilter");
}

void CRecipient::LoadSettings(const std::string& section) {
  // Missing values fall back to empty names and cleared flags. SpecifyUser defaults to 0 here,
  // unlike with the name-taking constructor.
  UserName = ReadText(section, "UserName", "");
  Description = ReadText(section, "Description", "");
  SpecifyUser = ReadNumber(section, "SpecifyUser", 0);
  SpecifyLocation = ReadNumber(section, "SpecifyLocation", 0);
  SpecifyTime = ReadNumber(section, "SpecifyTime", 0);
  SpecifyRequest = ReadNumber(section, "SpecifyRequest", 0);
  MinimumSecurityLevel = static_cast<int32_t>(ReadNumber(section, "MinimumSecurityLevel", 0));
  // The lists are rebuilt from the value names SavePatterns wrote, replacing the current ones.
  IncludedLocations = SectionValueNames(section + "\\IncludedLocations");
  ExcludedLocations = SectionValueNames(section + "\\ExcludedLocations");
  TimeFilter.LoadSettings(section + "\\TimeFilter");
  RequestFilter.LoadFromRegistry(section + "\\RequestFilter");
}

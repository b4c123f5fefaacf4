/*
 * Stores, loads and evaluates one mapping rule. Serialize and the registry pair handle the rule's
 * fields in a fixed order, and keep each location list as value names in its own subsection.
 * Matches tests the enabled flag, then the user, then the location lists, and GetCaption builds
 * display text from the same flags.
 */
#include "gateways/CMapping.h"

#include "access/CAccessLink.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CIPFilter.h"
#include "access/SectionValues.h"
#include "engine/store/SettingsStore.h"
#include "framework/CSession.h"
#include "platform/CArchive.h"

namespace {

// The whole subsection is deleted first so that names dropped from the list do not survive; each
// name becomes a value of 0, because loading reads back only the names.
void SaveNames(const std::string& section, const std::vector<std::string>& names) {
  DeleteSectionTree(section);
  OpenSection(section);
  for (const std::string& name : names) WriteNumber(section, name, 0);
}

// A location is known by its address pattern, so the name is the pattern.
bool AnyLocationHolds(const std::vector<std::string>& names, const std::string& address) {
  for (const std::string& name : names) {
    if (CIPFilter(name).Matches(address)) return true;
  }
  return false;
}

// False when there is no access link or the name is not in the user database; the database guard
// is held through both the lookup and the membership test.
bool UserOrGroupIncludes(const std::string& name, const std::string& userName) {
  CAccessLink* link = CAccessLink::Get();
  if (!link) return false;
  CGroupMemberDatabase& database = link->UserDatabase();
  CGroupMemberDatabase::Guard guard(database);
  const CFilterComponent* member = database.Lookup(name);
  return member && member->IncludesUser(userName);
}

}  // namespace

void CMapping::Serialize(CArchive& archive) {
  archive.Transfer(m_enabled);
  archive.Transfer(m_specifyUser);
  archive.Transfer(m_specifyLocation);
  archive.Transfer(m_userName);
  m_destination.Serialize(archive);
  archive.TransferTexts(m_includedLocations);
  archive.TransferTexts(m_excludedLocations);
}

void CMapping::SaveToRegistry(const std::string& key) {
  WriteNumber(key, "Enabled", m_enabled);
  WriteNumber(key, "SpecifyUser", m_specifyUser);
  WriteNumber(key, "SpecifyLocation", m_specifyLocation);
  WriteText(key, "UserName", m_userName);
  // The destination's Host and Port values go into the rule's own key, beside its other values,
  // not into a subkey.
  m_destination.SaveToRegistry(key);
  SaveNames(key + "\\IncludedLocations", m_includedLocations);
  SaveNames(key + "\\ExcludedLocations", m_excludedLocations);
}

void CMapping::LoadFromRegistry(const std::string& key) {
  // A rule with no stored Enabled value loads as enabled; the user and location flags default to
  // off.
  m_enabled = ReadNumber(key, "Enabled", 1);
  m_specifyUser = ReadNumber(key, "SpecifyUser", 0);
  m_specifyLocation = ReadNumber(key, "SpecifyLocation", 0);
  m_userName = ReadText(key, "UserName", "");
  m_destination.LoadFromRegistry(key);
  m_includedLocations = SectionValueNames(key + "\\IncludedLocations");
  m_excludedLocations = SectionValueNames(key + "\\ExcludedLocations");
}

std::string CMapping::GetCaption() {
  const std::string target =
      "Link to " + m_destination.m_host + ":" + std::to_string(static_cast<uint32_t>(m_destination.m_port));
  if (m_specifyLocation || m_specifyUser) {
    m_caption = target + " by ";
    if (m_specifyLocation) m_caption += "location";
    if (m_specifyLocation && m_specifyUser) m_caption += " and ";
    if (m_specifyUser) m_caption += "user";
  } else {
    m_caption = target + " no dependencies";
  }
  if (!m_enabled) m_caption += " (disabled)";
  return m_caption;
}

bool CMapping::Matches(const CSession& session) const {
  if (!m_enabled) return false;
  // The user test comes before any location test; with m_specifyUser at 0, every user passes it.
  if (m_specifyUser && !UserOrGroupIncludes(m_userName, session.m_userName)) return false;
  if (!m_specifyLocation) return true;
  // The excluded list is checked last, so an address matched by both an included and an excluded
  // pattern is refused.
  if (!AnyLocationHolds(m_includedLocations, session.m_clientAddress)) return false;
  return !AnyLocationHolds(m_excludedLocations, session.m_clientAddress);
}

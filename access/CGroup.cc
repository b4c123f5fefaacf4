#include "access/CGroup.h"

#include <algorithm>
#include <vector>

#include "access/CGroupMemberDatabase.h"
#include "access/SectionValues.h"
#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

namespace {
// The groups this thread is evaluating, outermost first: a group met again is
// a cycle and answers false instead of recursing without end.
thread_local std::vector<const CGroup*> t_evaluating;

class Evaluating {
 public:
  explicit Evaluating(const CGroup* group) { t_evaluating.push_back(group); }
  ~Evaluating() { t_evaluating.pop_back(); }
  static bool Contains(const CGroup* group) {
    return std::find(t_evaluating.begin(), t_evaluating.end(), group) != t_evaluating.end();
  }
};
}  // namespace

CGroup::CGroup(const std::string& name, const std::string& description) : CFilterComponent(name, description) {}

void CGroup::Serialize(CArchive& archive) {
  CFilterComponent::Serialize(archive);
  std::lock_guard lock(m_lock);
  if (archive.IsStoring()) {
    archive.WriteCount(m_members.size());
    for (const auto& [name, isGroup] : m_members) {
      archive.WriteText(name);
      archive.WriteDword(isGroup);
    }
    return;
  }
  MemberMap loaded;
  const size_t count = archive.ReadCount();
  for (size_t i = 0; i < count; ++i) {
    std::string name = archive.ReadText();
    loaded[name] = archive.ReadDword() != 0 ? 1 : 0;
  }
  // The built-in administrators' group always holds the built-in
  // administrator, whatever a console sends.
  if (Name == "Administrators") loaded["Administrator"] = 0;
  m_members = std::move(loaded);
}

bool CGroup::IncludesUser(const std::string& userName) const {
  if (!m_database || Evaluating::Contains(this)) return false;
  CGroupMemberDatabase::Guard databaseGuard(*m_database);
  std::lock_guard lock(m_lock);
  Evaluating evaluating(this);
  for (auto it = m_members.begin(); it != m_members.end();) {
    const CFilterComponent* member = m_database->FindMember(it->first, it->second != 0);
    if (!member) {
      it = m_members.erase(it);
      continue;
    }
    if (member->IncludesUser(userName)) return true;
    ++it;
  }
  return false;
}

void CGroup::DropStaleMembers() const {
  if (!m_database) return;
  for (auto it = m_members.begin(); it != m_members.end();) {
    if (m_database->FindMember(it->first, it->second != 0)) {
      ++it;
    } else {
      it = m_members.erase(it);
    }
  }
}

void CGroup::SaveSettings(const std::string& section) {
  CFilterComponent::SaveSettings(section);
  WriteText(section, "Type", "Group");
  const std::string membersSection = section + "\\Members";
  std::unique_ptr<CGroupMemberDatabase::Guard> databaseGuard;
  if (m_database) databaseGuard = std::make_unique<CGroupMemberDatabase::Guard>(*m_database);
  std::lock_guard lock(m_lock);
  DropStaleMembers();
  // Rewriting the whole list is what keeps a member removed from the group
  // from coming back on the next start, even when it is still included
  // through a nested group.
  DeleteSectionTree(membersSection);
  OpenSection(membersSection);
  for (const auto& [name, isGroup] : m_members) WriteNumber(membersSection, name, isGroup != 0 ? 1 : 0);
}

void CGroup::LoadSettings(const std::string& section) {
  CFilterComponent::LoadSettings(section);
  const std::string membersSection = section + "\\Members";
  // Read before locking: access decisions on session threads take this lock,
  // and a read of the store may wait for a transaction in progress, so the
  // lock is held only while the names read go in.
  MemberMap loaded;
  for (const std::string& name : SectionValueNames(membersSection)) {
    loaded[name] = ReadNumber(membersSection, name, 0) != 0 ? 1 : 0;
  }
  std::lock_guard lock(m_lock);
  for (const auto& [name, isGroup] : loaded) m_members[name] = isGroup;
}

void CGroup::AddMember(const CFilterComponent& member) {
  std::lock_guard lock(m_lock);
  m_members[member.Name] = dynamic_cast<const CGroup*>(&member) ? 1 : 0;
}

void CGroup::RemoveMember(const std::string& name) {
  std::lock_guard lock(m_lock);
  m_members.erase(name);
}

CGroup::MemberMap CGroup::Members() const {
  std::lock_guard lock(m_lock);
  return m_members;
}

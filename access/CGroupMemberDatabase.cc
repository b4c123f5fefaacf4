/*
 * Owns the users and groups as raw pointers in a locked name map and deletes them itself. Each
 * insertion here goes through Add, which links a group to this database so its members resolve
 * here and deletes any object it displaces. Archive loading checks each entry against its key, and
 * settings loading builds a user or a group from each subsection's "Type".
 */
#include "access/CGroupMemberDatabase.h"

#include <set>
#include <vector>

#include "access/CGroup.h"
#include "access/CUser.h"
#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

CGroupMemberDatabase::~CGroupMemberDatabase() { RemoveAll(); }

void CGroupMemberDatabase::Serialize(CArchive& archive) {
  Guard guard(*this);
  if (archive.IsStoring()) {
    archive.WriteCount(GetCount());
    for (auto& [name, object] : *this) {
      archive.WriteText(name);
      archive.WriteObject(object);
    }
    return;
  }
  // Loading starts from empty, so no entry that is absent from the archive survives it.
  RemoveAll();
  const size_t count = archive.ReadCount();
  for (size_t i = 0; i < count; ++i) {
    const std::string name = archive.ReadText();
    std::unique_ptr<CFilterComponent> object = archive.ReadObject<CFilterComponent>();
    // Any other class of the family, such as a time filter, fails this test and makes the whole
    // load fail.
    const bool member = dynamic_cast<CUser*>(object.get()) || dynamic_cast<CGroup*>(object.get());
    // An entry is filed under its own name; anything else would leave a key
    // that no lookup by the object's name finds.
    if (!member || object->Name != name || name.empty()) {
      throw CArchiveException(CArchiveException::kBadFormat, "user database entry does not match its key");
    }
    // A name that appears again later in the archive replaces the earlier entry here, and Add
    // deletes the earlier object.
    Add(std::move(object));
  }
}

void CGroupMemberDatabase::ReplaceWith(CGroupMemberDatabase& other) {
  if (&other == this) return;
  Guard guard(*this);
  Guard otherGuard(other);
  RemoveAll();
  std::vector<std::unique_ptr<CFilterComponent>> taken;
  // Each object is wrapped in a unique pointer, and the base RemoveAll then empties the other map
  // without deleting anything. Each object is therefore owned by this database alone once it is
  // re-added, and Add points each group at this database.
  for (auto& [name, object] : other) taken.emplace_back(object);
  other.CLockableMap::RemoveAll();
  for (auto& object : taken) Add(std::move(object));
}

CFilterComponent* CGroupMemberDatabase::Add(std::unique_ptr<CFilterComponent> object) {
  if (!object) return nullptr;
  Guard guard(*this);
  if (auto* group = dynamic_cast<CGroup*>(object.get())) group->SetDatabase(this);
  // This lookup is taken before SetAt. Re-adding the object already stored under its name gives
  // previous == stored, and that object must not be deleted.
  CFilterComponent* previous = CLockableMap::Lookup(object->Name);
  CFilterComponent* stored = object.release();
  SetAt(stored->Name, stored);
  // The replaced object is no longer reachable from anywhere: every user of
  // an entry holds this lock around the lookup and the use.
  if (previous != stored) delete previous;
  return stored;
}

bool CGroupMemberDatabase::Remove(const std::string& name) {
  Guard guard(*this);
  CFilterComponent* object = CLockableMap::Lookup(name);
  if (!object) return false;
  RemoveKey(name);
  delete object;
  return true;
}

CFilterComponent* CGroupMemberDatabase::Lookup(const std::string& name) const {
  Guard guard(*this);
  return CLockableMap::Lookup(name);
}

CFilterComponent* CGroupMemberDatabase::FindMember(const std::string& name, bool wantGroup) const {
  Guard guard(*this);
  CFilterComponent* object = CLockableMap::Lookup(name);
  if (!object) return nullptr;
  const bool isGroup = dynamic_cast<CGroup*>(object) != nullptr;
  const bool isUser = dynamic_cast<CUser*>(object) != nullptr;
  // An object of the other kind answers null, and CGroup treats that as a member that is gone.
  return (wantGroup ? isGroup : isUser) ? object : nullptr;
}

void CGroupMemberDatabase::EnsureDefaults() {
  Guard guard(*this);
  // Each built-in is created only when its name is free. An existing entry of that name, even one
  // of the other kind, is kept as it is.
  if (!Lookup("Administrator")) {
    auto administrator = std::make_unique<CUser>("Administrator", "", "", "Built in account for administering this server");
    administrator->UserMustChangePassword = 1;
    Add(std::move(administrator));
  }
  if (!Lookup("Guest")) Add(std::make_unique<CUser>("Guest", "", "", "Built in account for guest access to this server"));
  if (!Lookup("Administrators")) {
    auto* group = static_cast<CGroup*>(Add(std::make_unique<CGroup>("Administrators", "Members can administer this server")));
    if (const CFilterComponent* member = Lookup("Administrator")) group->AddMember(*member);
  }
  if (!Lookup("Users")) {
    auto* group = static_cast<CGroup*>(Add(std::make_unique<CGroup>("Users", "Ordinary users")));
    for (const char* name : {"Administrator", "Guest"}) {
      if (const CFilterComponent* member = Lookup(name)) group->AddMember(*member);
    }
  }
}

void CGroupMemberDatabase::RemoveAll() {
  Guard guard(*this);
  for (auto& [name, object] : *this) delete object;
  CLockableMap::RemoveAll();
}

void CGroupMemberDatabase::SaveSettings(const std::string& section) {
  Guard guard(*this);
  std::set<std::string> names;
  for (auto& [name, object] : *this) names.insert(name);
  // Subsections whose names have left the map are removed first, so a deleted user or group is not
  // read back on the next load.
  DeleteSubsectionsExcept(section, names);
  for (auto& [name, object] : *this) {
    // An empty name would address the section itself.
    if (!name.empty()) object->SaveSettings(section + "\\" + name);
  }
}

void CGroupMemberDatabase::LoadSettings(const std::string& section) {
  Guard guard(*this);
  for (const std::string& subsection : EnumSubsections(section)) {
    const std::string path = section + "\\" + subsection;
    // A subsection with a missing or unknown "Type" is skipped and not loaded.
    const std::string type = ReadText(path, "Type", "");
    std::unique_ptr<CFilterComponent> object;
    if (type == "User") {
      object = std::make_unique<CUser>();
    } else if (type == "Group") {
      object = std::make_unique<CGroup>();
    } else {
      continue;
    }
    object->LoadSettings(path);
    // An entry edited by hand may lack its "Name"; its key names it then, so
    // the next save does not delete the entry as stale.
    if (object->Name.empty()) object->Name = subsection;
    // Add replaces any entry of the same name, so loading over a full database updates entries by
    // name and keeps the others.
    Add(std::move(object));
  }
}

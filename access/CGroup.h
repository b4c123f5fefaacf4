#pragma once
// A named set of users and groups. Members are held by name and resolved in
// the user database each time membership is evaluated, so a member that was
// deleted (or replaced by an object of the other kind) is dropped then.
//
// Threads: `members` is guarded by the group's own recursive lock. Evaluation
// takes the database's lock first and then each group's lock in turn (the
// order of the whole system: user database before a group). Groups that
// contain each other in a cycle are evaluated once per question.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "access/CFilterComponent.h"

class CGroupMemberDatabase;

class CGroup : public CFilterComponent {
 public:
  using MemberMap = std::map<std::string, uint32_t>;  // name -> 1 group, 0 user

  CGroup() = default;
  CGroup(const std::string& name, const std::string& description);

  const char* GetClassName() const override { return "CGroup"; }
  // Name, Description, then under the group's lock the members as a count
  // and (name, flag) pairs. Loading replaces the members; a loaded
  // "Administrators" always holds "Administrator" as a user.
  void Serialize(CArchive& archive) override;
  // Whether the user is a member directly or through nested groups.
  bool IncludesUser(const std::string& userName) const override;
  // "Type" = "Group" and the members below "%s\\Members" (replacing what was
  // stored there).
  void SaveSettings(const std::string& section) override;
  // Adds the stored members to those present.
  void LoadSettings(const std::string& section) override;

  void AddMember(const CFilterComponent& member);
  void RemoveMember(const std::string& name);
  // A copy of the members, for callers that list them.
  MemberMap Members() const;

  // The database members are resolved in; set when the group is added to one.
  void SetDatabase(const CGroupMemberDatabase* database) { m_database = database; }

 private:
  // Drops the members that no longer resolve; the caller holds m_lock.
  void DropStaleMembers() const;

  mutable std::recursive_mutex m_lock;
  // Evaluation forgets members that no longer resolve, hence mutable.
  mutable MemberMap m_members;  // guarded by m_lock
  const CGroupMemberDatabase* m_database = nullptr;
};

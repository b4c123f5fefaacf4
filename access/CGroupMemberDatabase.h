#pragma once
// The users and groups of the engine in one name space: a map from name
// (case-sensitive) to a CUser or CGroup.
//
// Ownership: the database owns its objects: Remove, replacing an entry and
// RemoveAll destroy them.
// Threads: every operation takes the map's recursive lock for its duration.
// A caller that uses an object it found holds the lock (Guard) around the
// lookup and the use.
#include <memory>
#include <string>

#include "access/CFilterComponent.h"
#include "engine/store/CLockableMap.h"

class CGroupMemberDatabase : public CLockableMap<CFilterComponent> {
 public:
  CGroupMemberDatabase() = default;
  ~CGroupMemberDatabase() override;

  const char* GetClassName() const override { return "CGroupMemberDatabase"; }
  // Under the lock: a count, then (name, tagged CUser or CGroup) pairs.
  // Loading destroys every object first; an entry whose name is not its
  // object's, or whose object is neither a user nor a group, is a format
  // failure (thrown; the entries read before it stay).
  void Serialize(CArchive& archive) override;

  // Removes the stored entries that are no longer in the map, then saves
  // every object to "<section>\\<name>".
  virtual void SaveSettings(const std::string& section);
  // Adds the users and groups stored below the section.
  virtual void LoadSettings(const std::string& section);

  // Stores the object under its Name and returns it. An entry of that name is
  // replaced and its object destroyed.
  CFilterComponent* Add(std::unique_ptr<CFilterComponent> object);
  // Destroys the object of that name; false when there is none. Groups keep
  // the name and forget it when next evaluated.
  bool Remove(const std::string& name);
  // The object of that name, or null.
  CFilterComponent* Lookup(const std::string& name) const;
  // The object of that name if it is of the kind asked for (a CGroup when
  // `wantGroup`, a CUser otherwise), or null.
  CFilterComponent* FindMember(const std::string& name, bool wantGroup) const;
  // Creates the missing built-in users "Administrator" and "Guest" and
  // groups "Administrators" and "Users".
  void EnsureDefaults();
  // Destroys every object and empties the map.
  void RemoveAll();
  // Destroys every object and takes over every object of `other`, which is
  // left empty. Holds both locks, this database's first.
  void ReplaceWith(CGroupMemberDatabase& other);
};

#pragma once
// The base of the named, described, persistable objects of access control
// (time slices and filters, users and groups, request criteria and filters,
// dialer profiles). Its virtual operations fix the order that every class of
// the family keeps; each appends its own after them.
//
// Threads: a component is changed only by loading, on the thread that owns the
// enclosing configuration; other threads only read it.
#include <string>

#include "engine/store/CLockableObject.h"

class CFilterComponent : public CLockableObject {
 public:
  CFilterComponent() = default;
  CFilterComponent(std::string name, std::string description);

  const char* GetClassName() const override { return "CFilterComponent"; }
  // Name, then Description.
  void Serialize(CArchive& archive) override;

  // Two reserved queries of the family's interface: they answer false and no
  // class of the system gives them a meaning.
  virtual bool ReservedQuery1(const std::string& argument) const;
  virtual bool ReservedQuery2(const std::string& argument) const;
  // Whether the component stands for, or contains, the user; false here.
  virtual bool IncludesUser(const std::string& userName) const;
  // A one-line text for people; the Description here.
  virtual std::string Describe();
  // Writes "Name" and "Description" to the section.
  virtual void SaveSettings(const std::string& section);
  // Reads "Name" and "Description" (default empty).
  virtual void LoadSettings(const std::string& section);

  std::string Name;
  std::string Description;
};

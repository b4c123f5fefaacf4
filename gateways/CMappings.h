#pragma once
// The ordered mapping rules of a mapping service, with the default
// destination used when no rule applies. The first rule that applies wins.
//
// Ownership: unlike the plain lockable list it derives from, the list owns its
// rules: Remove, RemoveAll and the destructor destroy them.
// Threads: every operation takes the list's recursive lock; FindDestination
// runs on session threads and takes the user database's lock inside it (the
// order: this list before the user database).
#include <cstdint>
#include <memory>
#include <string>

#include "engine/store/CLockableList.h"
#include "gateways/CHostPort.h"
#include "gateways/CMapping.h"

class CSession;

class CMappings : public CLockableList<CMapping> {
 public:
  CMappings() = default;
  ~CMappings() override;

  const char* GetClassName() const override { return "CMappings"; }
  // The archive form (allowDefault, defaultDestination, the rules as an
  // object list) arrives with the remote control protocol's encoding.
  void Serialize(CArchive& archive) override;

  // Deletes the key's tree, then writes "AllowDefault", the default
  // destination and each rule below "<key>\\Mapping<n>", numbered from 0 in
  // list order. Failures are swallowed.
  virtual void SaveToRegistry(const std::string& key);
  // Adds the rules stored below the key ("Mapping" followed by a number) in
  // the order of their numbers, since order decides which rule wins; reads
  // "AllowDefault" (1 when missing) and the default destination.
  virtual void LoadFromRegistry(const std::string& key);

  void Add(std::unique_ptr<CMapping> mapping);
  // Destroys the rule and removes it; false when it is not in the list.
  bool Remove(const CMapping* mapping);
  // Destroys every rule and empties the list.
  void RemoveAll();

  // Copies the destination of the first rule that applies to the session,
  // else the default destination when it is allowed, into `destination`;
  // false (and `destination` untouched) when neither.
  bool FindDestination(const CSession& session, CHostPort& destination) const;

  uint32_t m_allowDefault = 0;
  CHostPort m_defaultDestination;
};

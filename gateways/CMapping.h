#pragma once
// One mapping rule: a destination, and the clients it applies to (one user or
// group, and a set of client locations). A disabled rule never applies.
//
// Threads: a rule is changed only while its list (CMappings) is locked;
// Matches runs on session threads under the same lock.
#include <cstdint>
#include <string>
#include <vector>

#include "gateways/CHostPort.h"
#include "platform/CObject.h"

class CSession;

class CMapping : public CObject {
 public:
  CMapping() = default;

  const char* GetClassName() const override { return "CMapping"; }
  // The archive form (enabled, specifyUser, specifyLocation, userName,
  // destination, includedLocations, excludedLocations) arrives with the
  // remote control protocol's encoding.
  void Serialize(CArchive& archive) override;

  // Writes the rule's values into the key; each location list replaces what
  // was stored under "IncludedLocations" / "ExcludedLocations".
  virtual void SaveToRegistry(const std::string& key);
  // Reads the rule's values (missing ones take their defaults) and replaces
  // both location lists by the value names stored below the key.
  virtual void LoadFromRegistry(const std::string& key);

  // Rebuilds the caption ("Link to host:port by location and user",
  // "... no dependencies", " (disabled)") and returns it.
  std::string GetCaption();
  // Whether the rule applies to the session: enabled; its user within the
  // named user or group (under the user database's lock); its client address
  // in one included location and in no excluded one. A location is named by
  // its address pattern; an empty included list admits nobody.
  bool Matches(const CSession& session) const;

  CHostPort m_destination;
  uint32_t m_enabled = 1;
  uint32_t m_specifyUser = 0;
  uint32_t m_specifyLocation = 0;
  std::string m_userName;
  std::string m_caption;
  std::vector<std::string> m_includedLocations;
  std::vector<std::string> m_excludedLocations;
};

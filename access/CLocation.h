#pragma once
// An address range and the user that machines in it are assumed to be.
// Identified by its pattern text; there is no separate name.
//
// Threads: changed by loading and console commands under the location array's
// lock; matched under the same lock.
#include <string>

#include "access/CIPFilter.h"
#include "engine/store/CLockableObject.h"

class CLocation : public CLockableObject {
 public:
  CLocation() = default;
  CLocation(const std::string& filter, const std::string& userName);

  const char* GetClassName() const override { return "CLocation"; }
  // The filter's form, then Username.
  void Serialize(CArchive& archive) override;

  bool Matches(const std::string& address) const { return AddressFilter.Matches(address); }
  const std::string& GetFilter() const { return AddressFilter.Filter; }

  // The filter's values, then "Username".
  void SaveSettings(const std::string& section) const;
  // The filter's values, then "Username" (default "Guest").
  void LoadSettings(const std::string& section);

  CIPFilter AddressFilter;
  std::string Username;
};

#pragma once
// One entry of a right: a set of sessions described by user or group, client
// address, time of week, request and minimum security level. A plainly built
// recipient ("Everyone", nothing specified) matches every session.
//
// Ownership: belongs to exactly one right.
// Threads: matched from many session threads at once, under the right's
// recipient list lock; changed only by loading.
#include <cstdint>
#include <string>
#include <vector>

#include "access/CTimeFilter.h"
#include "access/SessionFacts.h"
#include "platform/CObject.h"
#include "webproxy/CRequestFilterCollection.h"

class CRecipient : public CObject {
 public:
  CRecipient() = default;
  // A recipient for a user or group name, with no other restriction.
  explicit CRecipient(const std::string& userOrGroup);

  const char* GetClassName() const override { return "CRecipient"; }
  // The names, flags, address lists, time filter (untagged) and request
  // filters (a list of tagged objects).
  void Serialize(CArchive& archive) override;
  virtual void SaveSettings(const std::string& section);
  // Replaces the address lists and adds the stored time slices.
  virtual void LoadSettings(const std::string& section);

  // Whether the session is one of this recipient's. Never fails: anything
  // that cannot be decided counts as no match. `skipRequestFilters` leaves
  // the request test out (the connection is not yet a request).
  bool Matches(const SessionFacts& session, bool skipRequestFilters) const;
  // Sets Description from the restrictions and returns it.
  std::string DescribeRestrictions();

  std::string UserName = "Everyone";
  std::string Description = "Unrestricted Rights";
  uint32_t SpecifyUser = 0;
  uint32_t SpecifyLocation = 0;
  uint32_t SpecifyTime = 0;
  uint32_t SpecifyRequest = 0;
  std::vector<std::string> IncludedLocations;  // address patterns; one must match
  std::vector<std::string> ExcludedLocations;  // none may match
  int32_t MinimumSecurityLevel = 0;
  CTimeFilter TimeFilter;
  // The requests allowed when SpecifyRequest is set: at least one filter must
  // accept the session's request.
  CRequestFilterCollection RequestFilter;

 private:
  bool MatchesUser(const std::string& userName) const;
  static bool AnyPatternMatches(const std::vector<std::string>& patterns, const std::string& address);
};

#pragma once
// An IPv4 address pattern: up to four dot-separated parts, each one to three
// digits or holding '*' wildcards ("192.168.*.*", "10.*5.1.1", "*"); fewer
// parts than four compare the leading parts of an address. It is compiled once
// into a fixed-width form of three characters per part, digits or '?', so a
// match is one pass over at most twelve characters without parsing numbers.
//
// A pattern that does not have that form (more than four parts, a part that
// is empty, too long or holds other characters; so also the empty pattern) is kept as entered but
// matches no address, so a mistyped pattern can never widen access.
//
// A plain value: copy freely; not shared between threads while it changes.
#include <string>

#include "platform/CObject.h"

class CIPFilter : public CObject {
 public:
  CIPFilter() = default;
  explicit CIPFilter(std::string filter) : Filter(std::move(filter)) { Compile(); }

  const char* GetClassName() const override { return "CIPFilter"; }
  // InternalFilter, then Filter. Loading compiles Filter again rather than
  // trusting the InternalFilter that came with it.
  void Serialize(CArchive& archive) override;

  // Rebuilds InternalFilter from Filter; false when Filter is not a pattern.
  bool Compile();
  // Whether the dotted address lies in the pattern.
  bool Matches(const std::string& address) const;
  bool IsValid() const { return m_valid; }

  // Writes "InternalFilter", then "Filter".
  void SaveSettings(const std::string& section) const;
  // Reads "Filter" and compiles it; the stored "InternalFilter" is not
  // trusted, since a store edited by hand may hold one that disagrees.
  void LoadSettings(const std::string& section);

  // The address as compared: each part of one to three characters padded
  // with leading '0' to three; parts of other lengths are dropped.
  static std::string Normalise(const std::string& address);

  std::string Filter;
  std::string InternalFilter;

 private:
  bool m_valid = false;
};

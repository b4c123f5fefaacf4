#pragma once
// The ordered locations of the engine: which user a machine is assumed to be
// when its address is first seen. The first location that matches wins.
//
// Ownership: the array owns its locations; Remove and RemoveAll destroy them.
// Threads: every operation takes the array's recursive lock for its duration;
// UserForAddress runs on session threads.
#include <memory>
#include <string>

#include "access/CLocation.h"
#include "engine/store/CLockableArray.h"

class CLocationArray : public CLockableArray<CLocation> {
 public:
  CLocationArray() = default;
  ~CLocationArray() override;

  const char* GetClassName() const override { return "CLocationArray"; }
  // Under the lock: a count, then each location with its class tag.
  // Loading destroys the locations first. A failure is thrown to the caller
  // (the locations read before it stay), which decodes into an array of its
  // own and takes it over only when the whole form was read.
  void Serialize(CArchive& archive) override;
  // Destroys every location and takes over those of `other`, which is left
  // empty. Holds both locks, this array's first.
  void ReplaceWith(CLocationArray& other);

  // Deletes the section first, so no stale "Location%u" survives.
  virtual void SaveSettings(const std::string& section);
  // Adds the stored locations to those present, each at the position its
  // subsection number names (or at the end when the array is shorter).
  virtual void LoadSettings(const std::string& section);
  // Destroys every location and empties the array.
  virtual void RemoveAll();

  void Add(std::unique_ptr<CLocation> location);
  // The first location whose pattern text equals `filter` exactly, or null.
  CLocation* Find(const std::string& filter) const;
  // Removes and destroys the found location; false when there is none.
  bool Remove(const std::string& filter);
  // Puts `location` in the place of the found one, which is destroyed; false
  // (and `location` dropped) when there is none.
  bool Replace(const std::string& filter, std::unique_ptr<CLocation> location);
  // One place towards the front / the end; nothing at the edge.
  void Promote(const std::string& filter);
  void Demote(const std::string& filter);
  // The user of the first location that matches the address; empty if none.
  std::string UserForAddress(const std::string& address) const;

 private:
  // Index of the found location, or GetSize() when there is none.
  size_t IndexOf(const std::string& filter) const;
};

/*
 * Pairs an address pattern with the user assumed for it. The pattern's own forms come from
 * CIPFilter, whose archive loading compiles the pattern again, so a loaded location matches at
 * once.
 */
#include "access/CLocation.h"

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

CLocation::CLocation(const std::string& filter, const std::string& userName)
    : AddressFilter(filter), Username(userName) {}

void CLocation::Serialize(CArchive& archive) {
  AddressFilter.Serialize(archive);
  archive.Transfer(Username);
}

void CLocation::SaveSettings(const std::string& section) const {
  AddressFilter.SaveSettings(section);
  WriteText(section, "Username", Username);
}

void CLocation::LoadSettings(const std::string& section) {
  AddressFilter.LoadSettings(section);
  Username = ReadText(section, "Username", "Guest");
}

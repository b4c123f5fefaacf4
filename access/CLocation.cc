#include "access/CLocation.h"

#include "engine/store/SettingsStore.h"

CLocation::CLocation(const std::string& filter, const std::string& userName)
    : AddressFilter(filter), Username(userName) {}

// The archive encoding arrives with the remote control protocol.
void CLocation::Serialize(CArchive& /*archive*/) {}

void CLocation::SaveSettings(const std::string& section) const {
  AddressFilter.SaveSettings(section);
  WriteText(section, "Username", Username);
}

void CLocation::LoadSettings(const std::string& section) {
  AddressFilter.LoadSettings(section);
  Username = ReadText(section, "Username", "Guest");
}

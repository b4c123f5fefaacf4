/*
 * Gives the family's base its archive and settings forms and the default answers of its queries.
 * CGroup, for one, calls the base forms first and then appends its members.
 */
#include "access/CFilterComponent.h"

#include <utility>

#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"

CFilterComponent::CFilterComponent(std::string name, std::string description)
    : Name(std::move(name)), Description(std::move(description)) {}

void CFilterComponent::Serialize(CArchive& archive) {
  archive.Transfer(Name);
  archive.Transfer(Description);
}

bool CFilterComponent::ReservedQuery1(const std::string& /*argument*/) const { return false; }

bool CFilterComponent::ReservedQuery2(const std::string& /*argument*/) const { return false; }

bool CFilterComponent::IncludesUser(const std::string& /*userName*/) const { return false; }

std::string CFilterComponent::Describe() { return Description; }

void CFilterComponent::SaveSettings(const std::string& section) {
  WriteText(section, "Name", Name);
  WriteText(section, "Description", Description);
}

void CFilterComponent::LoadSettings(const std::string& section) {
  // Absent values read as empty, so loading over an existing component clears any field the
  // section lacks instead of keeping the old text.
  Name = ReadText(section, "Name", "");
  Description = ReadText(section, "Description", "");
}

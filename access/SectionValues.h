#pragma once
// Reading the value names of a settings section, for the collections that
// store one value per entry (group members, recipient address patterns).
#include <string>
#include <vector>

// The names of the values of the section, in the order they were created;
// empty when the section is missing. Unlike OpenSection it never creates the
// section, so loading leaves the store as it found it. Any thread.
std::vector<std::string> SectionValueNames(const std::string& section);

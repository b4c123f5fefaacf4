#pragma once
// The settings store: free functions that read and write one value at a time
// below the settings root, each read with a default so that a missing value is
// never an error. Any thread may call them; they keep no cache. While a
// thread records into a SettingsBatch, its writes go into the batch
// (engine/store/SettingsBatch.h).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Registry.h"

// Copies the maker and product names that form the root
// HKEY_LOCAL_MACHINE\SOFTWARE\<maker>\<product>.
void SetSettingsRoot(const std::string& maker, const std::string& product);

// The product key, or kNoKey.
platform::registry::Key OpenSettingsRoot();
// The section below the root (created if missing), or kNoKey. Handles need no
// closing (see platform/Registry.h). While the thread records into a batch,
// the creation is recorded and the result is kNoKey.
platform::registry::Key OpenSection(const std::string& section);

uint32_t ReadNumber(const std::string& section, const std::string& name, uint32_t defaultValue);
std::string ReadText(const std::string& section, const std::string& name, const std::string& defaultValue);
double ReadReal(const std::string& section, const std::string& name, double defaultValue);

bool WriteNumber(const std::string& section, const std::string& name, uint32_t value);
// Three forms: name and text set the value; a name without text deletes the
// value; no name deletes the key `section` directly below the root (only when
// it has no subkeys).
bool WriteText(const std::string& section, std::optional<std::string> name, std::optional<std::string> text);
bool WriteReal(const std::string& section, const std::string& name, double value);

// How many writes of the calling thread have failed since it started; a
// caller compares the count before and after a save to learn whether all of
// it reached the store.
uint32_t SettingsWriteFailures();

// Removes the section and everything below it.
void DeleteSectionTree(const std::string& section);

// Removes every subsection of the section (with its tree) whose name is not
// in `keep`: what a collection's save does so that no stale entry survives.
// Names are compared exactly.
void DeleteSubsectionsExcept(const std::string& section, const std::set<std::string>& keep);

// Names of the subsections of a section, in the order they were created.
// Like OpenSection, creates the section when it is missing.
std::vector<std::string> EnumSubsections(const std::string& section);

// Reversible scrambling of stored passwords: applying it twice gives the text
// back, and no byte of a password scrambles to zero.
void Scramble(std::string& text);

// Each byte in lower-case hexadecimal without leading zeros ({1, 255} -> "1ff").
std::string HexText(const uint8_t* bytes, size_t length);

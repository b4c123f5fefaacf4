/*
 * Lists a settings section's value names, and returns an empty list when the settings root or the
 * section cannot be opened.
 */
#include "access/SectionValues.h"

#include "engine/store/SettingsStore.h"
#include "platform/Registry.h"

namespace {
// Longer names are not ours: the store's own enumeration never gives them.
constexpr size_t kMaxValueName = 512;
}  // namespace

std::vector<std::string> SectionValueNames(const std::string& section) {
  namespace registry = platform::registry;
  std::vector<std::string> names;
  const registry::Key root = OpenSettingsRoot();
  if (root == registry::kNoKey) return names;
  const registry::Key key = registry::OpenKey(root, section);
  if (key == registry::kNoKey) return names;
  for (const registry::Value& value : registry::Values(key)) {
    // A name longer than 512 characters is skipped, not shortened.
    if (value.name.size() <= kMaxValueName) names.push_back(value.name);
  }
  return names;
}

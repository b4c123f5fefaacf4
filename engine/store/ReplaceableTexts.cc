#include "engine/store/ReplaceableTexts.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "engine/store/SettingsStore.h"
#include "platform/Registry.h"

namespace registry = platform::registry;

namespace {

constexpr const char* kRoot = "ErrorStrings";

// "section\name", lower case -> text
using Texts = std::map<std::string, std::string>;

std::mutex g_mutex;
std::shared_ptr<const Texts> g_texts;  // guarded by g_mutex; null until first use

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The values of the key and of every key below it, under their path from
// the settings root.
void Collect(registry::Key key, const std::string& path, Texts& texts, int depth) {
  for (const registry::Value& value : registry::Values(key)) {
    // Texts are cut at their zero byte, as ReadText cuts them.
    texts[Lower(path + "\\" + value.name)] = value.data.substr(0, value.data.find('\0'));
  }
  // The sections are one level deep; the bound only keeps a hand-made cycle
  // of nothing from mattering.
  if (depth >= 4) return;
  for (const std::string& name : registry::SubKeys(key)) {
    const registry::Key child = registry::OpenKey(key, name);
    if (child != registry::kNoKey) Collect(child, path + "\\" + name, texts, depth + 1);
  }
}

std::shared_ptr<const Texts> Load() {
  auto texts = std::make_shared<Texts>();
  // Never creates the sections: an engine without replacements keeps a
  // store without them.
  const registry::Key root = OpenSettingsRoot();
  if (root != registry::kNoKey) {
    const registry::Key key = registry::OpenKey(root, kRoot);
    if (key != registry::kNoKey) Collect(key, kRoot, *texts, 0);
  }
  return texts;
}

std::shared_ptr<const Texts> Current() {
  {
    std::lock_guard lock(g_mutex);
    if (g_texts) return g_texts;
  }
  // Read without the lock (a read may wait for a transaction); the first
  // users may load together, and the first set stored is kept.
  std::shared_ptr<const Texts> loaded = Load();
  std::lock_guard lock(g_mutex);
  if (!g_texts) g_texts = std::move(loaded);
  return g_texts;
}

}  // namespace

std::string ReplaceableText(const std::string& section, const std::string& name, const std::string& defaultText) {
  const std::shared_ptr<const Texts> texts = Current();
  const auto it = texts->find(Lower(section + "\\" + name));
  return it == texts->end() ? defaultText : it->second;
}

void ReloadReplaceableTexts() {
  std::shared_ptr<const Texts> loaded = Load();
  std::lock_guard lock(g_mutex);
  g_texts = std::move(loaded);
}

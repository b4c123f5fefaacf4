#include "engine/store/SettingsBatch.h"

#include <map>

#include "engine/store/SettingsStore.h"
#include "platform/Registry.h"

namespace registry = platform::registry;

namespace {
thread_local SettingsBatch* t_recording = nullptr;
}  // namespace

SettingsBatch::Recording::Recording(SettingsBatch& batch) : m_previous(t_recording) { t_recording = &batch; }

SettingsBatch::Recording::~Recording() { t_recording = m_previous; }

SettingsBatch* SettingsBatch::Current() { return t_recording; }

void SettingsBatch::SetValue(const std::string& section, const std::string& name, uint32_t type, std::string data) {
  m_operations.push_back(Operation{Kind::kSetValue, section, name, type, std::move(data), {}});
}

void SettingsBatch::DeleteValue(const std::string& section, const std::string& name) {
  m_operations.push_back(Operation{Kind::kDeleteValue, section, name, 0, {}, {}});
}

void SettingsBatch::DeleteSection(const std::string& section) {
  m_operations.push_back(Operation{Kind::kDeleteSection, section, {}, 0, {}, {}});
}

void SettingsBatch::DeleteTree(const std::string& section) {
  m_operations.push_back(Operation{Kind::kDeleteTree, section, {}, 0, {}, {}});
}

void SettingsBatch::CreateSection(const std::string& section) {
  m_operations.push_back(Operation{Kind::kCreateSection, section, {}, 0, {}, {}});
}

void SettingsBatch::DeleteSubsectionsExcept(const std::string& section, const std::set<std::string>& keep) {
  m_operations.push_back(Operation{Kind::kDeleteOthers, section, {}, 0, {}, keep});
}

bool SettingsBatch::Apply(std::string* error) const {
  // The writes below must reach the store even when this thread records.
  struct Suspend {
    SettingsBatch* saved = t_recording;
    Suspend() { t_recording = nullptr; }
    ~Suspend() { t_recording = saved; }
  } suspend;
  std::string failure;
  const bool done = registry::RunTransaction(
      [&] {
        const registry::Key root = OpenSettingsRoot();
        if (root == registry::kNoKey) {
          failure = "the settings root cannot be opened";
          return false;
        }
        // A save writes many values to each section: each section is looked
        // up once, until a deletion may have taken it.
        std::map<std::string, registry::Key> sections;
        const auto sectionKey = [&](const std::string& section) {
          const auto known = sections.find(section);
          if (known != sections.end()) return known->second;
          const registry::Key key = registry::CreateKey(root, section);
          if (key != registry::kNoKey) sections.emplace(section, key);
          return key;
        };
        for (const Operation& op : m_operations) {
          if (op.kind != Kind::kSetValue && op.kind != Kind::kCreateSection) sections.clear();
          switch (op.kind) {
            case Kind::kSetValue: {
              const registry::Key key = sectionKey(op.section);
              if (key == registry::kNoKey || !registry::SetValue(key, op.name, op.type, op.data)) {
                failure = "cannot write " + op.section + "\\" + op.name;
                return false;
              }
              break;
            }
            case Kind::kCreateSection:
              if (sectionKey(op.section) == registry::kNoKey) {
                failure = "cannot create " + op.section;
                return false;
              }
              break;
            // Deleting what is not there is no failure, as with the direct calls.
            case Kind::kDeleteValue:
              WriteText(op.section, op.name, std::nullopt);
              break;
            case Kind::kDeleteSection:
              WriteText(op.section, std::nullopt, std::nullopt);
              break;
            case Kind::kDeleteTree:
              DeleteSectionTree(op.section);
              break;
            case Kind::kDeleteOthers:
              ::DeleteSubsectionsExcept(op.section, op.keep);
              break;
          }
        }
        return true;
      },
      error);
  if (!done && error && error->empty()) *error = failure;
  return done;
}

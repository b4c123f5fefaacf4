/*
 * Records the settings store's writes as a list of operations and replays them later in one store
 * transaction. While a Recording is alive, a thread-local pointer names the batch that the store's
 * write functions append to. Each operation holds an index into the section names and, for a
 * subsection pruning, an index into the copied keep sets. Apply suspends recording on its own
 * thread and replays the operations in order, stopping at the first set or create that fails.
 */
#include "engine/store/SettingsBatch.h"

#include <map>

#include "engine/store/SettingsStore.h"
#include "platform/Registry.h"

namespace registry = platform::registry;

namespace {
// Each thread has its own pointer, so a recording on one thread never captures another thread's
// writes.
thread_local SettingsBatch* t_recording = nullptr;
}  // namespace

// The destructor restores the previous pointer, so an inner recording hands the thread back to the
// outer one.
SettingsBatch::Recording::Recording(SettingsBatch& batch) : m_previous(t_recording) { t_recording = &batch; }

SettingsBatch::Recording::~Recording() { t_recording = m_previous; }

SettingsBatch* SettingsBatch::Current() { return t_recording; }

size_t SettingsBatch::Section(const std::string& section) {
  // Only a repeat of the last section reuses its index: writes to A, A, B, A give indices 0, 0, 1,
  // 2, so m_sections can hold A twice.
  if (m_sections.empty() || m_sections.back() != section) m_sections.push_back(section);
  return m_sections.size() - 1;
}

void SettingsBatch::SetValue(const std::string& section, const std::string& name, uint32_t type, std::string data) {
  m_operations.push_back(Operation{Kind::kSetValue, type, Section(section), 0, name, std::move(data)});
}

void SettingsBatch::DeleteValue(const std::string& section, const std::string& name) {
  m_operations.push_back(Operation{Kind::kDeleteValue, 0, Section(section), 0, name, {}});
}

void SettingsBatch::DeleteSection(const std::string& section) {
  m_operations.push_back(Operation{Kind::kDeleteSection, 0, Section(section), 0, {}, {}});
}

void SettingsBatch::DeleteTree(const std::string& section) {
  m_operations.push_back(Operation{Kind::kDeleteTree, 0, Section(section), 0, {}, {}});
}

void SettingsBatch::CreateSection(const std::string& section) {
  m_operations.push_back(Operation{Kind::kCreateSection, 0, Section(section), 0, {}, {}});
}

void SettingsBatch::DeleteSubsectionsExcept(const std::string& section, const std::set<std::string>& keep) {
  // The set is copied, so the caller's set may change or go away before Apply.
  m_keep.push_back(keep);
  m_operations.push_back(Operation{Kind::kDeleteOthers, 0, Section(section), m_keep.size() - 1, {}, {}});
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
          // CreateKey makes a missing section, so writing a value to a section that does not exist
          // yet creates it.
          const registry::Key key = registry::CreateKey(root, section);
          if (key != registry::kNoKey) sections.emplace(section, key);
          return key;
        };
        for (const Operation& op : m_operations) {
          const std::string& section = m_sections[op.section];
          // A deletion may remove a cached key or a key above it, so every cached key is dropped
          // before it runs.
          if (op.kind != Kind::kSetValue && op.kind != Kind::kCreateSection) sections.clear();
          switch (op.kind) {
            case Kind::kSetValue: {
              const registry::Key key = sectionKey(section);
              if (key == registry::kNoKey || !registry::SetValue(key, op.name, op.type, op.data)) {
                failure = "cannot write " + section + "\\" + op.name;
                return false;
              }
              break;
            }
            case Kind::kCreateSection:
              if (sectionKey(section) == registry::kNoKey) {
                failure = "cannot create " + section;
                return false;
              }
              break;
            // Deleting what is not there is no failure, as with the direct calls.
            case Kind::kDeleteValue:
              // Recording is suspended here, so these calls go to the store instead of being
              // appended back to this batch.
              WriteText(section, op.name, std::nullopt);
              break;
            case Kind::kDeleteSection:
              WriteText(section, std::nullopt, std::nullopt);
              break;
            case Kind::kDeleteTree:
              DeleteSectionTree(section);
              break;
            // The leading :: calls the store's free function, not this class's member, which only
            // records.
            case Kind::kDeleteOthers:
              ::DeleteSubsectionsExcept(section, m_keep[op.keep]);
              break;
          }
        }
        return true;
      },
      error);
  // A message set by the transaction itself is kept; the lambda's reason fills only an empty
  // error, and nothing is reported when error is null.
  if (!done && error && error->empty()) *error = failure;
  return done;
}

#pragma once
// Settings writes collected in memory and applied later as one transaction.
//
// While a Recording is alive on a thread, the settings store's writes made on
// that thread (WriteNumber, WriteText in its three forms, WriteReal,
// DeleteSectionTree, DeleteSubsectionsExcept, and the creation of a missing
// section by OpenSection) go
// into the batch instead of the store; reads still see the store as it is.
// This is how an object saves itself under its own lock without the disk:
//
//   SettingsBatch batch;
//   { Guard guard(database); SettingsBatch::Recording r(batch); database.SaveSettings("UserDatabase"); }
//   batch.Apply(&error);   // later, with no lock held, on any thread
//
// A batch applies its writes in the order they were made, all or none.
// Threads: a batch is filled by one thread at a time and may be moved to
// another to be applied.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

class SettingsBatch {
 public:
  SettingsBatch() = default;
  SettingsBatch(SettingsBatch&&) = default;
  SettingsBatch& operator=(SettingsBatch&&) = default;

  class Recording {
   public:
    // Records into `batch` until destroyed; recordings do not nest.
    explicit Recording(SettingsBatch& batch);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

   private:
    SettingsBatch* m_previous;
  };

  // The batch the calling thread records into, or null.
  static SettingsBatch* Current();

  // What the settings store records (it calls these while recording).
  void SetValue(const std::string& section, const std::string& name, uint32_t type, std::string data);
  void DeleteValue(const std::string& section, const std::string& name);
  void DeleteSection(const std::string& section);  // a key without subkeys, as WriteText(section, {}, {})
  void DeleteTree(const std::string& section);
  void CreateSection(const std::string& section);
  void DeleteSubsectionsExcept(const std::string& section, const std::set<std::string>& keep);

  // Writes everything as one store transaction. False with the reason when
  // the store refused a write or the transaction (nothing is written then).
  bool Apply(std::string* error) const;

  size_t Size() const { return m_operations.size(); }
  bool Empty() const { return m_operations.empty(); }

 private:
  enum class Kind : uint8_t { kSetValue, kDeleteValue, kDeleteSection, kDeleteTree, kCreateSection, kDeleteOthers };
  // Kept small and never moved once recorded: a save of a few thousand users
  // records some hundred thousand writes while the database is locked.
  struct Operation {
    Kind kind;
    uint32_t type = 0;
    size_t section = 0;  // index into m_sections
    size_t keep = 0;     // index into m_keep (kDeleteOthers)
    std::string name;
    std::string data;
  };
  // The section of the operation recorded last is named again by the next
  // ones (a save writes each section's values together).
  size_t Section(const std::string& section);

  std::deque<Operation> m_operations;
  std::vector<std::string> m_sections;
  std::vector<std::set<std::string>> m_keep;
};

#include "engine/store/SettingsStore.h"

#include <array>
#include <cstring>
#include <mutex>

#include "engine/store/SettingsBatch.h"

namespace registry = platform::registry;

namespace {

// The two root names; set once at start-up, but tests set them per case, so
// they are guarded all the same.
std::mutex g_rootMutex;
std::string g_maker;    // guarded by g_rootMutex
std::string g_product;  // guarded by g_rootMutex

// The fixed byte sequence of Scramble, repeated along the text. No entry is
// zero, since a zero entry would leave its characters in clear.
constexpr std::array<uint8_t, 16> kScrambleKey = {0x5a, 0xc3, 0x96, 0x3c, 0xa7, 0x69, 0xe1, 0x1e,
                                                  0x8b, 0x74, 0xd2, 0x2d, 0xb4, 0x4b, 0xf0, 0x0f};

// The section's key for reading. Reads create a missing section, as every
// open of a section does, except while the thread records into a batch: the
// creation would be a write of its own.
registry::Key SectionForReading(const std::string& section) {
  if (!SettingsBatch::Current()) return OpenSection(section);
  const registry::Key root = OpenSettingsRoot();
  return root == registry::kNoKey ? registry::kNoKey : registry::OpenKey(root, section);
}

std::string DataOf(const std::string& section, const std::string& name, bool* found) {
  *found = false;
  registry::Key key = SectionForReading(section);
  if (key == registry::kNoKey) return {};
  registry::Value value;
  if (!registry::QueryValue(key, name, &value)) return {};
  *found = true;
  return value.data;
}

thread_local uint32_t t_writeFailures = 0;

bool SetData(const std::string& section, const std::string& name, uint32_t type, const std::string& data) {
  if (SettingsBatch* batch = SettingsBatch::Current()) {
    batch->SetValue(section, name, type, data);
    return true;
  }
  registry::Key key = OpenSection(section);
  const bool written = key != registry::kNoKey && registry::SetValue(key, name, type, data);
  if (!written) ++t_writeFailures;
  return written;
}

std::string LittleEndian(uint64_t n, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return bytes;
}

uint64_t FromLittleEndian(const std::string& bytes) {
  uint64_t n = 0;
  for (size_t i = bytes.size(); i-- > 0;) n = (n << 8) | static_cast<uint8_t>(bytes[i]);
  return n;
}

}  // namespace

void SetSettingsRoot(const std::string& maker, const std::string& product) {
  std::lock_guard lock(g_rootMutex);
  g_maker = maker;
  g_product = product;
}

registry::Key OpenSettingsRoot() {
  std::string maker, product;
  {
    std::lock_guard lock(g_rootMutex);
    maker = g_maker;
    product = g_product;
  }
  // Without both names the "root" would be SOFTWARE or the maker key itself.
  if (maker.empty() || product.empty()) return registry::kNoKey;
  // The store starts empty, so SOFTWARE is created like the two keys below it.
  registry::Key software = registry::CreateKey(registry::kLocalMachine, "SOFTWARE");
  if (software == registry::kNoKey) return registry::kNoKey;
  registry::Key makerKey = registry::CreateKey(software, maker);
  if (makerKey == registry::kNoKey) return registry::kNoKey;
  return registry::CreateKey(makerKey, product);
}

registry::Key OpenSection(const std::string& section) {
  if (SettingsBatch* batch = SettingsBatch::Current()) {
    // Recording touches nothing of the store, so that an object's lock held
    // while it records never waits for a write in progress.
    batch->CreateSection(section);
    return registry::kNoKey;
  }
  registry::Key root = OpenSettingsRoot();
  if (root == registry::kNoKey) return registry::kNoKey;
  return registry::CreateKey(root, section);
}

uint32_t ReadNumber(const std::string& section, const std::string& name, uint32_t defaultValue) {
  bool found;
  std::string data = DataOf(section, name, &found);
  // Only a value of exactly four bytes is a number; anything else is not ours.
  if (!found || data.size() != 4) return defaultValue;
  return static_cast<uint32_t>(FromLittleEndian(data));
}

std::string ReadText(const std::string& section, const std::string& name, const std::string& defaultValue) {
  bool found;
  std::string data = DataOf(section, name, &found);
  if (!found) return defaultValue;
  return data.substr(0, data.find('\0'));
}

double ReadReal(const std::string& section, const std::string& name, double defaultValue) {
  bool found;
  std::string data = DataOf(section, name, &found);
  if (!found || data.size() != 8) return defaultValue;
  uint64_t bits = FromLittleEndian(data);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool WriteNumber(const std::string& section, const std::string& name, uint32_t value) {
  return SetData(section, name, registry::kDword, LittleEndian(value, 4));
}

bool WriteText(const std::string& section, std::optional<std::string> name, std::optional<std::string> text) {
  SettingsBatch* batch = SettingsBatch::Current();
  if (!name && batch) {
    batch->DeleteSection(section);
    return true;
  }
  if (!text && batch) {
    batch->DeleteValue(section, *name);
    return true;
  }
  if (!name) {
    registry::Key root = OpenSettingsRoot();
    return root != registry::kNoKey && registry::DeleteKey(root, section);
  }
  if (!text) {
    registry::Key key = OpenSection(section);
    return key != registry::kNoKey && registry::DeleteValue(key, *name);
  }
  // Text is cut at a zero byte on reading, so store it the same way.
  std::string data = text->substr(0, text->find('\0'));
  data += '\0';
  return SetData(section, *name, registry::kString, data);
}

bool WriteReal(const std::string& section, const std::string& name, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return SetData(section, name, registry::kBinary, LittleEndian(bits, 8));
}

uint32_t SettingsWriteFailures() { return t_writeFailures; }

void DeleteSectionTree(const std::string& section) {
  if (SettingsBatch* batch = SettingsBatch::Current()) {
    batch->DeleteTree(section);
    return;
  }
  registry::Key root = OpenSettingsRoot();
  if (root != registry::kNoKey) registry::DeleteTree(root, section);
}

void DeleteSubsectionsExcept(const std::string& section, const std::set<std::string>& keep) {
  if (SettingsBatch* batch = SettingsBatch::Current()) {
    batch->DeleteSubsectionsExcept(section, keep);
    return;
  }
  // Collected first: deleting while enumerating would skip the key that
  // follows each deleted one.
  for (const std::string& name : EnumSubsections(section)) {
    if (!keep.count(name)) DeleteSectionTree(section + "\\" + name);
  }
}

std::vector<std::string> EnumSubsections(const std::string& section) {
  registry::Key key = SectionForReading(section);
  if (key == registry::kNoKey) return {};
  return registry::SubKeys(key);
}

void Scramble(std::string& text) {
  // Exclusive-or with the key byte k, except that k itself (which would become
  // zero and cut the stored text short) and zero stay as they are. The map
  // pairs x with x ^ k for every other x, so it is its own inverse.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    const uint8_t k = kScrambleKey[i % kScrambleKey.size()];
    if (c != 0 && c != k) text[i] = static_cast<char>(c ^ k);
  }
}

std::string HexText(const uint8_t* bytes, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] >= 16) text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

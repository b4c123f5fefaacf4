/*
 * Checks a settings store kept in an SQLite file and reached through platform::registry: names
 * that match without case, creation order, deletion, refusal of bad paths, persistence, file
 * modes, several writers at once, and REGEDIT4 text export and import. The store is one per
 * process, so the fixture opens a fresh file in a new temporary directory before each test and
 * closes it before removing the directory. Snapshot exports the whole store so states compare as
 * strings, and ImportIntoFresh switches the open store to another file first, so later calls in
 * that test act on the new file.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/RegistryText.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

std::string ReadAll(const fs::path& path) {
  // Binary mode returns every byte and line end unchanged for exact comparison.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& path, const std::string& text) {
  // Binary mode keeps the \r\n and byte-order mark of import texts exactly as written.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/registry-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the new directory's name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(reg::Open(Db(), &error)) << error;
  }
  void TearDown() override {
    // Closing the global store first lets the next test's Open start from its own new file.
    reg::Close();
    fs::remove_all(m_dir);
  }
  std::string Db() const { return (m_dir / "settings.db").string(); }
  fs::path File(const char* name) const { return m_dir / name; }

  // The whole store as text, to compare states.
  std::string Snapshot() {
    std::string error;
    EXPECT_TRUE(reg::ExportText(File("snapshot.reg"), &error)) << error;
    return ReadAll(File("snapshot.reg"));
  }

  // Imports `text` into a fresh store in another file.
  bool ImportIntoFresh(const std::string& text, const char* dbName, std::string* error) {
    WriteAll(File("in.reg"), text);
    reg::Close();
    std::string openError;
    EXPECT_TRUE(reg::Open((m_dir / dbName).string(), &openError)) << openError;
    return reg::ImportText(File("in.reg"), error);
  }

  fs::path m_dir;
};

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirCase) {
  reg::Key key = reg::CreateKey(reg::kLocalMachine, "SOFTWARE\\Vexo Software");
  ASSERT_NE(key, reg::kNoKey);
  // Lookups ignore case in every path part, and the second CreateKey returns the existing handle
  // rather than making a twin.
  EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, "software\\VEXO SOFTWARE"), key);
  EXPECT_EQ(reg::CreateKey(reg::kLocalMachine, "Software\\vexo software"), key);
  // KeyName gives the last part as first spelled, and SubKeys lists "SOFTWARE" as first created.
  EXPECT_EQ(reg::KeyName(key), "Vexo Software");
  EXPECT_EQ(reg::SubKeys(reg::kLocalMachine), std::vector<std::string>{"SOFTWARE"});

  ASSERT_TRUE(reg::SetValue(key, "LogDir", reg::kString, std::string("a\0", 2)));
  ASSERT_TRUE(reg::SetValue(key, "Port", reg::kDword, std::string("\x1f\0\0\0", 4)));
  // A name differing only in case replaces the type and data of the existing value while its
  // stored name and place stay, so two values remain with LogDir first.
  ASSERT_TRUE(reg::SetValue(key, "LOGDIR", reg::kBinary, "xy"));
  reg::Value value;
  ASSERT_TRUE(reg::QueryValue(key, "logdir", &value));
  EXPECT_EQ(value.name, "LogDir");
  EXPECT_EQ(value.type, reg::kBinary);
  EXPECT_EQ(value.data, "xy");
  // Setting again keeps the value's place.
  auto values = reg::Values(key);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "LogDir");
  EXPECT_EQ(values[1].name, "Port");
}

TEST_F(RegistryTest, SubkeysAndValuesEnumerateInCreationOrder) {
  reg::Key key = reg::CreateKey(reg::kLocalMachine, "S");
  for (const char* name : {"zeta", "Alpha", "mid"}) {
    ASSERT_NE(reg::CreateKey(key, name), reg::kNoKey);
    ASSERT_TRUE(reg::SetValue(key, name, reg::kBinary, ""));
  }
  // Alpha is deleted and re-created, which moves it behind mid: order follows creation, not the
  // alphabet.
  ASSERT_TRUE(reg::DeleteKey(key, "alpha"));
  ASSERT_TRUE(reg::DeleteValue(key, "ALPHA"));
  ASSERT_NE(reg::CreateKey(key, "Alpha"), reg::kNoKey);
  ASSERT_TRUE(reg::SetValue(key, "Alpha", reg::kBinary, ""));

  std::vector<std::string> expected{"zeta", "mid", "Alpha"};
  EXPECT_EQ(reg::SubKeys(key), expected);
  std::vector<std::string> names, valueNames;
  std::string name;
  // EnumKey is walked from index 0 until it returns false and must match SubKeys.
  for (uint32_t i = 0; reg::EnumKey(key, i, &name); ++i) names.push_back(name);
  EXPECT_EQ(names, expected);
  for (const auto& v : reg::Values(key)) valueNames.push_back(v.name);
  EXPECT_EQ(valueNames, expected);
}

TEST_F(RegistryTest, DeletingKeys) {
  reg::Key deep = reg::CreateKey(reg::kLocalMachine, "A\\B\\C\\D");
  ASSERT_NE(deep, reg::kNoKey);
  ASSERT_TRUE(reg::SetValue(deep, "v", reg::kBinary, "1"));
  reg::Key other = reg::CreateKey(reg::kLocalMachine, "A2");

  // DeleteKey removes only a key without subkeys; an absent or empty name is refused too.
  EXPECT_FALSE(reg::DeleteKey(reg::kLocalMachine, "A")) << "a key with subkeys";
  EXPECT_FALSE(reg::DeleteKey(reg::kLocalMachine, "missing"));
  EXPECT_FALSE(reg::DeleteKey(reg::kLocalMachine, ""));
  EXPECT_FALSE(reg::DeleteTree(reg::kLocalMachine, ""));
  // DeleteTree matches "a" without case and removes A with all its descendants, while A2, which
  // only shares the prefix, survives.
  EXPECT_TRUE(reg::DeleteTree(reg::kLocalMachine, "a"));
  EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, "A"), reg::kNoKey);
  EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, "A2"), other);
  // A handle of a deleted key fails every call.
  EXPECT_FALSE(reg::QueryValue(deep, "v", nullptr));
  EXPECT_FALSE(reg::SetValue(deep, "v", reg::kBinary, "1"));
  EXPECT_EQ(reg::CreateKey(deep, "E"), reg::kNoKey);
  // Re-created, the path is empty again.
  reg::Key again = reg::CreateKey(reg::kLocalMachine, "A\\B\\C\\D");
  // The old value v does not come back with the re-created path.
  EXPECT_TRUE(reg::Values(again).empty());
}

TEST_F(RegistryTest, RefusesBadPathsAndNames) {
  // A leading, trailing or doubled backslash gives an empty path part, and each such path is
  // refused.
  for (const char* path : {"\\A", "A\\", "A\\\\B"}) {
    EXPECT_EQ(reg::CreateKey(reg::kLocalMachine, path), reg::kNoKey) << path;
  }
  EXPECT_EQ(reg::CreateKey(reg::kLocalMachine, std::string("A\0B", 3)), reg::kNoKey);
  EXPECT_FALSE(reg::SetValue(reg::kLocalMachine, std::string("a\0b", 3), reg::kBinary, ""));
  // None of the refused calls left a key behind.
  EXPECT_TRUE(reg::SubKeys(reg::kLocalMachine).empty());
}

TEST_F(RegistryTest, ValuesPersistAcrossReopen) {
  reg::Key key = reg::CreateKey(reg::kLocalMachine, "Keep");
  ASSERT_TRUE(reg::SetValue(key, "bytes", reg::kBinary, std::string("\0\1\2", 3)));
  reg::Close();
  EXPECT_FALSE(reg::IsOpen());
  EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, "Keep"), reg::kNoKey);
  std::string error;
  ASSERT_TRUE(reg::Open(Db(), &error)) << error;
  reg::Value value;
  // Reopening the same file finds the key and value under other spellings, with the zero bytes of
  // the data intact.
  ASSERT_TRUE(reg::QueryValue(reg::OpenKey(reg::kLocalMachine, "keep"), "BYTES", &value));
  EXPECT_EQ(value.data, std::string("\0\1\2", 3));
}

TEST_F(RegistryTest, StoreFilesAreOwnerOnly) {
  ASSERT_NE(reg::CreateKey(reg::kLocalMachine, "X"), reg::kNoKey);
  // The write above makes the -wal and -shm side files exist; each of the three must have mode
  // 0600, owner read and write only.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st{};
    ASSERT_EQ(stat((Db() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_F(RegistryTest, OpenRefusesFilesThatAreNotOurStore) {
  reg::Close();
  std::string error;
  WriteAll(File("garbage.db"), std::string(4096, 'x'));
  // 4096 bytes of 'x' are no SQLite file; the error must say so on a single line.
  EXPECT_FALSE(reg::Open(File("garbage.db"), &error));
  EXPECT_NE(error.find("not a settings store"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_FALSE(reg::IsOpen());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(File("other.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // A valid SQLite file whose tables are not the store's is refused with its own message.
  EXPECT_FALSE(reg::Open(File("other.db"), &error));
  EXPECT_NE(error.find("holding other data"), std::string::npos) << error;

  // A missing directory reports the system's error text, and a failed Open leaves no store open,
  // so CreateKey below fails.
  EXPECT_FALSE(reg::Open(File("no-such-dir/settings.db"), &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_EQ(reg::CreateKey(reg::kLocalMachine, "X"), reg::kNoKey);

  // A file that is there but empty becomes a store.
  WriteAll(File("empty.db"), "");
  EXPECT_TRUE(reg::Open(File("empty.db"), &error)) << error;
}

TEST_F(RegistryTest, ConcurrentWritersAllLand) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 100;
  reg::Key shared = reg::CreateKey(reg::kLocalMachine, "Shared");
  std::vector<std::thread> threads;
  // Four threads each create 100 keys, set a value in each, add a value named after the key to the
  // shared key, and delete every tenth key (i = 0, 10, ..., 90).
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, shared] {
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "T" + std::to_string(t) + "\\K" + std::to_string(i);
        reg::Key key = reg::CreateKey(reg::kLocalMachine, name);
        reg::SetValue(key, "v", reg::kDword, std::string(4, static_cast<char>(i)));
        reg::SetValue(shared, name, reg::kBinary, "x");
        if (i % 10 == 0) reg::DeleteTree(reg::kLocalMachine, "T" + std::to_string(t) + "\\K" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(reg::Values(shared).size(), size_t{kThreads * kWrites});
  for (int t = 0; t < kThreads; ++t) {
    reg::Key key = reg::OpenKey(reg::kLocalMachine, "T" + std::to_string(t));
    // Names are unique per thread and index, so the shared key holds 4 * 100 = 400 values and each
    // thread's key keeps 100 - 10 = 90 subkeys.
    EXPECT_EQ(reg::SubKeys(key).size(), size_t{kWrites - kWrites / 10});
    reg::Value value;
    // K7 survives since 7 % 10 is not 0, and its value is four bytes of 7.
    ASSERT_TRUE(reg::QueryValue(reg::OpenKey(key, "K7"), "v", &value));
    EXPECT_EQ(value.data, std::string(4, '\7'));
  }
}

TEST_F(RegistryTest, WaitsForAnotherConnectionsWriteLock) {
  // Another process (an import) may hold the write lock for a while.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &other), SQLITE_OK);
  // A second connection takes the write lock on the same file and commits 300 ms later.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  // This passes only if CreateKey waits for that commit instead of failing at once.
  EXPECT_NE(reg::CreateKey(reg::kLocalMachine, "Waited"), reg::kNoKey);
  release.join();
  sqlite3_close(other);
}

// ---- text export and import ----

TEST_F(RegistryTest, ExportImportRoundTripsEveryKindOfValue) {
  // The values cover text with and without a final zero, control characters, embedded zeros,
  // UTF-8, expandable text, full and short four-byte numbers, binary data of 0, 8 and 300 bytes
  // and a type outside the named kinds.
  reg::Key key = reg::CreateKey(reg::kLocalMachine, "SOFTWARE\\Vexo Software\\Portava 2");
  reg::CreateKey(key, "Empty Key");
  reg::Key svc = reg::CreateKey(key, "Services\\WWW Proxy");
  ASSERT_TRUE(reg::SetValue(reg::kLocalMachine, "AtRoot", reg::kDword, std::string("\1\0\0\0", 4)));
  const std::vector<reg::Value> values = {
      {"Plain", reg::kString, std::string("Logs\0", 5)},
      {"", reg::kString, std::string("default value\0", 14)},
      {"@", reg::kString, std::string("named at\0", 9)},
      {"Quote \"and\" back\\slash", reg::kString, std::string("C:\\dir \"x\"\0", 11)},
      {"Empty", reg::kString, std::string("\0", 1)},
      {"Lines", reg::kString, std::string("one\r\ntwo\0", 9)},
      {"Tab", reg::kString, std::string("a\tb\0", 4)},
      {"NoZero", reg::kString, "abc"},
      {"Embedded", reg::kString, std::string("a\0b\0", 4)},
      {"NoBytes", reg::kString, ""},
      {"Utf8", reg::kString, std::string("gr\xc3\xbc\xc3\x9f\0", 7)},
      {"Expand", reg::kExpandString, std::string("%HOME%\0", 7)},
      {"Port", reg::kDword, std::string("\x1f\0\0\0", 4)},
      {"Max", reg::kDword, std::string("\xff\xff\xff\xff", 4)},
      {"ShortDword", reg::kDword, std::string("\1\2", 2)},
      {"Real", reg::kBinary, std::string("\0\0\0\0\0\0\xf0\x3f", 8)},
      {"NoData", reg::kBinary, ""},
      {"Long", reg::kBinary, std::string(300, '\xab')},
      {"Odd type", 11, std::string("\1\2\3\4\5\6\7\x08", 8)},
  };
  for (const auto& v : values) ASSERT_TRUE(reg::SetValue(svc, v.name, v.type, v.data)) << v.name;

  const std::string first = Snapshot();
  // Text with one final zero and no control character is quoted with quote and backslash escaped;
  // the empty name is written @ while a value named "@" stays quoted; CR LF or no final zero falls
  // back to hex(1), a two-byte dword to hex(4), and type 11 is written hex(b).
  for (const char* line :
       {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE]\n\"AtRoot\"=dword:00000001\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n",
        "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vexo Software\\Portava 2\\Empty Key]\n\n",
        "\n\"Plain\"=\"Logs\"\n", "\n@=\"default value\"\n", "\n\"@\"=\"named at\"\n",
        "\n\"Quote \\\"and\\\" back\\\\slash\"=\"C:\\\\dir \\\"x\\\"\"\n", "\n\"Empty\"=\"\"\n",
        "\n\"Lines\"=hex(1):6f,6e,65,0d,0a,74,77,6f,00\n", "\n\"NoBytes\"=hex(1):\n",
        "\n\"Expand\"=hex(2):25,48,4f,4d,45,25,00\n", "\n\"Port\"=dword:0000001f\n", "\n\"Max\"=dword:ffffffff\n",
        "\n\"ShortDword\"=hex(4):01,02\n", "\n\"Real\"=hex:00,00,00,00,00,00,f0,3f\n", "\n\"NoData\"=hex:\n",
        "\n\"Odd type\"=hex(b):01,02,03,04,05,06,07,08\n"}) {
    EXPECT_NE(first.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << first;
  }
  // The 300-byte value must wrap: a line ends in ",\" and the next starts with two spaces.
  EXPECT_NE(first.find(",\\\n  ab,"), std::string::npos) << "long hex data wraps";

  std::string error;
  // Importing the export into copy.db and exporting again must give identical text.
  ASSERT_TRUE(ImportIntoFresh(first, "copy.db", &error)) << error;
  EXPECT_EQ(Snapshot(), first);
  reg::Key copy = reg::OpenKey(reg::kLocalMachine, "SOFTWARE\\Vexo Software\\Portava 2\\Services\\WWW Proxy");
  auto imported = reg::Values(copy);
  // Order, type and data of every value must come back exactly, final zeros included.
  ASSERT_EQ(imported.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(imported[i].name, values[i].name);
    EXPECT_EQ(imported[i].type, values[i].type) << values[i].name;
    EXPECT_EQ(imported[i].data, values[i].data) << values[i].name;
  }
}

TEST_F(RegistryTest, ImportMergesAndDeletes) {
  reg::Key keep = reg::CreateKey(reg::kLocalMachine, "SOFTWARE\\Keep");
  reg::SetValue(keep, "Old", reg::kBinary, "1");
  reg::SetValue(keep, "Gone", reg::kBinary, "1");
  reg::CreateKey(reg::kLocalMachine, "SOFTWARE\\Drop\\Deep\\Deeper");
  // A byte-order mark, \r\n line ends, comments, the HKLM short name, lower case, spaces around =
  // and a hex value continued over three lines must all be accepted.
  const std::string text =
      "\xEF\xBB\xBFREGEDIT4\r\n"
      "\r\n"
      "; a comment\r\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Drop]\r\n"
      "[-HKLM\\SOFTWARE\\NeverWas]\r\n"
      "[hklm\\software\\keep]\r\n"
      "\"Gone\"=-\r\n"
      "\"NeverWas\"=-\r\n"
      "\"New\" = dword:1f\r\n"
      "  ; indented comment\r\n"
      "\"Wrapped\"=hex:01,02,\\\r\n"
      "  03,\\\r\n"
      "  04\r\n";
  WriteAll(File("merge.reg"), text);
  std::string error;
  ASSERT_TRUE(reg::ImportText(File("merge.reg"), &error)) << error;

  // "[-...]" removes Drop with its descendants; deleting the absent NeverWas key or value is no
  // error.
  EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, "SOFTWARE\\Drop"), reg::kNoKey);
  EXPECT_EQ(reg::SubKeys(reg::OpenKey(reg::kLocalMachine, "SOFTWARE")), std::vector<std::string>{"Keep"});
  std::vector<std::string> names;
  for (const auto& v : reg::Values(keep)) names.push_back(v.name);
  // Old stays, Gone goes, and new values are appended after existing ones.
  EXPECT_EQ(names, (std::vector<std::string>{"Old", "New", "Wrapped"}));
  reg::Value value;
  ASSERT_TRUE(reg::QueryValue(keep, "New", &value));
  // dword:1f with fewer than eight digits is stored as four bytes, low byte first.
  EXPECT_EQ(value.data, std::string("\x1f\0\0\0", 4));
  ASSERT_TRUE(reg::QueryValue(keep, "Wrapped", &value));
  EXPECT_EQ(value.data, "\1\2\3\4");
}

TEST_F(RegistryTest, MalformedImportChangesNothingAndNamesTheLine) {
  reg::SetValue(reg::CreateKey(reg::kLocalMachine, "SOFTWARE\\Before"), "v", reg::kBinary, "1");
  const std::string before = Snapshot();
  struct Case {
    const char* badLine;
    const char* reason;
  };
  const Case cases[] = {
      {"\"a\"=\"bad \\n escape\"", "unknown escape"},
      {"\"a\"=\"unterminated", "unterminated"},
      {"\"a\"=\"text\" trailing", "after the closing quote"},
      {"\"a\"=dword:123456789", "1 to 8 hex digits"},
      {"\"a\"=dword:xyz", "1 to 8 hex digits"},
      {"\"a\"=hex:01,zz", "bad hex byte"},
      {"\"a\"=hex:01,", "ends with a comma"},
      {"\"a\"=hex(q):01", "bad hex type"},
      {"\"a\"=number:5", "unknown value data"},
      {"\"a\" 5", "expected ="},
      {"[HKEY_CURRENT_USER\\Software]", "outside HKEY_LOCAL_MACHINE"},
      {"[HKEY_LOCAL_MACHINE\\A\\\\B]", "bad key path"},
      {"[-HKLM]", "cannot be deleted"},
      {"[HKLM\\Open", "must end with ]"},
      {"garbage", "not a key, a value or a comment"},
  };
  // Each bad line follows a deletion, a new key and a value, so the unchanged snapshot below shows
  // that import applies all or nothing.
  for (const auto& c : cases) {
    // Valid changes come first, the bad line is line 6, valid lines follow.
    const std::string text = std::string("REGEDIT4\n\n[-HKLM\\SOFTWARE\\Before]\n[HKLM\\SOFTWARE\\New]\n\"x\"=\"y\"\n") +
                             c.badLine + "\n[HKLM\\SOFTWARE\\After]\n";
    WriteAll(File("bad.reg"), text);
    std::string error;
    EXPECT_FALSE(reg::ImportText(File("bad.reg"), &error)) << c.badLine;
    EXPECT_EQ(error.rfind("line 6: ", 0), 0u) << c.badLine << " -> " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.badLine << " -> " << error;
    EXPECT_EQ(Snapshot(), before) << c.badLine;
  }

  std::string error;
  WriteAll(File("noheader.reg"), "[HKLM\\SOFTWARE\\X]\n");
  EXPECT_FALSE(reg::ImportText(File("noheader.reg"), &error));
  EXPECT_EQ(error, "line 1: the file does not start with REGEDIT4");
  WriteAll(File("orphan.reg"), "REGEDIT4\n\"a\"=\"b\"\n");
  EXPECT_FALSE(reg::ImportText(File("orphan.reg"), &error));
  EXPECT_EQ(error, "line 2: a value line outside a key");
  WriteAll(File("cont.reg"), "REGEDIT4\n[HKLM\\A]\n\"a\"=hex:01,\\\n");
  EXPECT_FALSE(reg::ImportText(File("cont.reg"), &error));
  EXPECT_EQ(error, "line 3: hex data continues past the end of the file");
  EXPECT_FALSE(reg::ImportText(File("missing.reg"), &error));
  // An unreadable file gives its path and the system's error text instead of a line.
  EXPECT_EQ(error, "cannot read " + File("missing.reg").string() + ": No such file or directory");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RegistryTest, ExportFailsCleanly) {
  std::string error;
  EXPECT_FALSE(reg::ExportText(File("no-such-dir/out.reg"), &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  ASSERT_TRUE(reg::ExportText(File("out.reg"), &error)) << error;
  struct stat st{};
  ASSERT_EQ(stat(File("out.reg").c_str(), &st), 0);
  // The check's message gives the reason the mode must be 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the export holds the stored passwords";
  reg::Close();
  // With the store closed, export is refused with this exact message.
  EXPECT_FALSE(reg::ExportText(File("out2.reg"), &error));
  EXPECT_EQ(error, "settings store is not open");
}

}  // namespace

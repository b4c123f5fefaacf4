/*
 * Checks the settings store functions against a real store file. It covers where the root is
 * created, what a read of a missing value does, the byte encodings that writes leave, how reads
 * treat values of unexpected size, the deleting forms of WriteText, tree deletion, subsection
 * order, Scramble and HexText. The fixture opens a new store in a temporary directory before each
 * test and sets the root. Its helpers work through reg calls directly: Existing and Stored inspect
 * the store without creating sections, and Store writes raw typed bytes that no write function
 * would produce.
 */
#include "engine/store/SettingsStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

// The full path below kLocalMachine that SetSettingsRoot's two names must yield. Existing builds
// on it.
constexpr const char* kRootPath = "SOFTWARE\\Vexo Software\\Portava 2";

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/settings-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(reg::Open((m_dir / "settings.db").string(), &error)) << error;
    SetSettingsRoot("Vexo Software", "Portava 2");
  }
  void TearDown() override {
    reg::Close();
    fs::remove_all(m_dir);
  }
  // Reaches below the root without creating anything.
  static reg::Key Existing(const std::string& section) {
    // This goes straight to reg::OpenKey rather than OpenSection, which creates a missing section,
    // as the root test shows.
    return reg::OpenKey(reg::kLocalMachine, std::string(kRootPath) + "\\" + section);
  }
  static reg::Value Stored(const std::string& section, const std::string& name) {
    reg::Value value;
    EXPECT_TRUE(reg::QueryValue(Existing(section), name, &value)) << section << " " << name;
    return value;
  }
  static void Store(const std::string& section, const std::string& name, uint32_t type, const std::string& data) {
    // OpenSection creates the section when it is missing, so Store also works in an empty store.
    ASSERT_TRUE(reg::SetValue(OpenSection(section), name, type, data));
  }

  fs::path m_dir;
};

TEST_F(SettingsStoreTest, RootIsCreatedBelowSoftware) {
  reg::Key root = OpenSettingsRoot();
  ASSERT_NE(root, reg::kNoKey);
  // The root lands at SOFTWARE followed by the two names. Opening it again gives the same handle.
  EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, kRootPath), root);
  EXPECT_EQ(OpenSettingsRoot(), root);
  reg::Key section = OpenSection("ErrorStrings\\HTTP");
  EXPECT_NE(section, reg::kNoKey);
  EXPECT_EQ(section, Existing("ErrorStrings\\HTTP"));

  // With empty names there is no root: reads fall back to their default and writes report failure.
  SetSettingsRoot("", "");
  EXPECT_EQ(OpenSettingsRoot(), reg::kNoKey);
  EXPECT_EQ(ReadNumber("Cache", "X", 7u), 7u);
  EXPECT_FALSE(WriteNumber("Cache", "X", 1));
}

TEST_F(SettingsStoreTest, MissingValuesReadAsDefaultAndLeaveAnEmptySection) {
  // Reading a missing value creates its section on the way, but puts no value in it, as the empty
  // Values list below shows.
  EXPECT_EQ(ReadNumber("Cache", "MaxSize", 42u), 42u);
  reg::Key cache = Existing("Cache");
  ASSERT_NE(cache, reg::kNoKey);
  EXPECT_TRUE(reg::Values(cache).empty());
  EXPECT_EQ(ReadText("Settings", "LogFileDirectory", "Logs"), "Logs");
  EXPECT_EQ(ReadReal("Cache", "Ratio", 2.5), 2.5);
}

TEST_F(SettingsStoreTest, WritesUseTheStoredEncodings) {
  // 0x01020304 is stored as a four-byte dword with the low byte first: 04 03 02 01.
  ASSERT_TRUE(WriteNumber("Services\\WWW", "Port", 0x01020304));
  ASSERT_TRUE(WriteText("Services\\WWW", "Name", "WWW Proxy"));
  ASSERT_TRUE(WriteReal("Services\\WWW", "Ratio", 1.0));

  reg::Value number = Stored("Services\\WWW", "Port");
  EXPECT_EQ(number.type, reg::kDword);
  EXPECT_EQ(number.data, "\x04\x03\x02\x01");
  reg::Value text = Stored("Services\\WWW", "Name");
  EXPECT_EQ(text.type, reg::kString);
  // Text keeps its terminating zero, so nine characters become ten bytes.
  EXPECT_EQ(text.data, std::string("WWW Proxy\0", 10));
  reg::Value real = Stored("Services\\WWW", "Ratio");
  EXPECT_EQ(real.type, reg::kBinary);
  // A real is stored as the eight bytes of an IEEE 754 double, low byte first. For 1.0 the top two
  // bytes hold 0x3ff0, which appear last as f0 3f.
  EXPECT_EQ(real.data, std::string("\0\0\0\0\0\0\xf0\x3f", 8));

  EXPECT_EQ(ReadNumber("Services\\WWW", "Port", 0), 0x01020304u);
  EXPECT_EQ(ReadText("Services\\WWW", "Name", ""), "WWW Proxy");
  EXPECT_EQ(ReadReal("Services\\WWW", "Ratio", 0), 1.0);
  ASSERT_TRUE(WriteReal("Services\\WWW", "Ratio", -1234.5e-7));
  // A negative value with a fraction survives the round trip exactly.
  EXPECT_EQ(ReadReal("Services\\WWW", "Ratio", 0), -1234.5e-7);
}

TEST_F(SettingsStoreTest, ReadsTakeOnlyWhatFitsTheirKind) {
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
    uint32_t number;
    std::string text;
    double real;
  };
  // The stored type is never looked at, only the size.
  const Case cases[] = {
      {"EmptyText", reg::kString, std::string("\0", 1), 99, "", 9.5},
      {"LongText", reg::kString, std::string("abcdef\0", 7), 99, "abcdef", 9.5},
      {"FourByteText", reg::kString, std::string("abc\0", 4), 0x00636261, "abc", 9.5},
      {"ShortNumber", reg::kBinary, "\1\2", 99, "\1\2", 9.5},
      {"NoBytes", reg::kBinary, "", 99, "", 9.5},
      {"EmbeddedZero", reg::kBinary, std::string("ab\0cd", 5), 99, "ab", 9.5},
      {"NineBytes", reg::kBinary, std::string(9, '\1'), 99, std::string(9, '\1'), 9.5},
  };
  // A number read takes exactly four bytes, low byte first: abc plus its zero gives 0x00636261,
  // while two, seven or nine bytes give the default 99. A text read takes bytes up to the first
  // zero, or all of them when there is none. None of these sizes is eight, and every real read
  // falls back to 9.5.
  for (const auto& c : cases) Store("Odd", c.name, c.type, c.data);
  for (const auto& c : cases) {
    EXPECT_EQ(ReadNumber("Odd", c.name, 99), c.number) << c.name;
    EXPECT_EQ(ReadText("Odd", c.name, "default"), c.text) << c.name;
    EXPECT_EQ(ReadReal("Odd", c.name, 9.5), c.real) << c.name;
  }
}

TEST_F(SettingsStoreTest, WriteTextDeletingForms) {
  ASSERT_TRUE(WriteText("Users", "Password", "x"));
  // Passing no text deletes the value. A second delete finds nothing and reports false.
  EXPECT_TRUE(WriteText("Users", "Password", std::nullopt));
  EXPECT_EQ(ReadText("Users", "Password", "gone"), "gone");
  EXPECT_FALSE(WriteText("Users", "Password", std::nullopt)) << "nothing left to delete";

  // Text is stored up to its first zero byte, as it reads back.
  ASSERT_TRUE(WriteText("Users", "Cut", std::string("ab\0cd", 5)));
  // The stored bytes stop at the first zero and add the terminator: a, b and a zero.
  EXPECT_EQ(Stored("Users", "Cut").data, std::string("ab\0", 3));

  ASSERT_TRUE(WriteNumber("Users\\Group0", "Id", 1));
  // With no name either, WriteText deletes the section itself, but it refuses while the section
  // still has a subsection.
  EXPECT_FALSE(WriteText("Users", std::nullopt, std::nullopt)) << "a key with subkeys stays";
  EXPECT_NE(Existing("Users"), reg::kNoKey);
  EXPECT_TRUE(WriteText("Users\\Group0", std::nullopt, std::nullopt));
  EXPECT_EQ(Existing("Users\\Group0"), reg::kNoKey);
  // Once Group0 is gone, Users has no subsections and can be deleted. A third attempt finds
  // nothing and fails.
  EXPECT_TRUE(WriteText("Users", std::nullopt, std::nullopt));
  EXPECT_EQ(Existing("Users"), reg::kNoKey);
  EXPECT_FALSE(WriteText("Users", std::nullopt, std::nullopt));
}

TEST_F(SettingsStoreTest, DeleteSectionTreeRemovesAnyDepth) {
  ASSERT_TRUE(WriteNumber("Locations\\Location0\\Filters\\Filter0\\Criteria", "Kind", 3));
  ASSERT_TRUE(WriteNumber("Locations\\Location1", "Kind", 3));
  ASSERT_TRUE(WriteNumber("LocationsKept", "Kind", 3));
  // The lower-case name deletes Locations, so section names match without regard to case.
  // LocationsKept shares the prefix but is a separate section, and it stays.
  DeleteSectionTree("locations");
  EXPECT_EQ(Existing("Locations"), reg::kNoKey);
  EXPECT_EQ(ReadNumber("LocationsKept", "Kind", 0), 3u);
  DeleteSectionTree("Locations");  // already gone: no harm
  EXPECT_EQ(Existing("Locations"), reg::kNoKey);
}

TEST_F(SettingsStoreTest, EnumSubsectionsInCreationOrder) {
  // EnumSubsections returns the order of creation, not alphabetical order.
  for (const char* name : {"WWW", "Telnet", "ftp", "DNS"}) ASSERT_TRUE(WriteNumber(std::string("Services\\") + name, "On", 1));
  EXPECT_EQ(EnumSubsections("Services"), (std::vector<std::string>{"WWW", "Telnet", "ftp", "DNS"}));
  EXPECT_TRUE(EnumSubsections("Services\\WWW").empty());
}

TEST_F(SettingsStoreTest, ScrambleIsItsOwnInverseAndNeverYieldsZero) {
  // Every byte a password can hold, at every position modulo the key length
  // and beyond.
  std::string all;
  // Three rounds of the bytes 1 to 255 give 765 bytes. Zero is left out, because stored text ends
  // at its first zero.
  for (int round = 0; round < 3; ++round)
    for (int c = 1; c <= 255; ++c) all += static_cast<char>(c);
  // Each shift starts the text on a different byte, so every byte value meets a different
  // position.
  for (size_t shift = 0; shift < 40; ++shift) {
    std::string text = all.substr(shift);
    std::string scrambled = text;
    Scramble(scrambled);
    ASSERT_EQ(scrambled.size(), text.size());
    // No scrambled byte may be zero, or storing the result as text would cut it short.
    ASSERT_EQ(scrambled.find('\0'), std::string::npos) << "shift " << shift;
    // At least one byte must change.
    EXPECT_NE(scrambled, text);
    Scramble(scrambled);
    ASSERT_EQ(scrambled, text) << "shift " << shift;
  }
  std::string empty;
  Scramble(empty);
  EXPECT_EQ(empty, "");

  // A scrambled password survives the store.
  std::string password = "s3cret pass";
  Scramble(password);
  // The scrambled form is what the store receives. Because it holds no zero, WriteText keeps it
  // whole and the read returns it ready for unscrambling.
  ASSERT_TRUE(WriteText("UserDatabase\\User0", "Password", password));
  std::string loaded = ReadText("UserDatabase\\User0", "Password", "");
  Scramble(loaded);
  EXPECT_EQ(loaded, "s3cret pass");
}

TEST(HexTextTest, WritesEachByteWithoutLeadingZeros) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {{{1, 255}, "1ff"}, {{0}, "0"}, {{10}, "a"}, {{171}, "ab"}, {{}, ""}, {{0, 16, 15}, "010f"}};
  // Each byte is written in lower-case hex with no leading zero. For example 0, 16, 15 gives 0, 10
  // and f, joined as 010f, and 1, 255 gives 1ff.
  for (const auto& c : cases) EXPECT_EQ(HexText(c.bytes.data(), c.bytes.size()), c.text);
}

}  // namespace

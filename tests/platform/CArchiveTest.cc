/*
 * Checks a byte archive that stores primitives, length-prefixed text and tagged objects, and reads
 * them back through a class catalog. Each test writes into an archive built from the catalog
 * alone, compares Bytes() with bytes built by Hex, then reads those bytes through a second archive
 * built from the bytes and the same catalog. The fixture registers CPoint and CPair so that class
 * records naming them can become objects again. CPair nests objects to show that nested Serialize
 * calls share their archive's table, and bad input is judged by the cause of the CArchiveException
 * it raises.
 */
#include "platform/CArchive.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// "01 ff 00" -> the bytes.
std::string Hex(const std::string& text) {
  std::string bytes;
  // Spaces only separate groups; any other position starts a two-digit pair read in base 16, so
  // "3412" yields the bytes 0x34 then 0x12.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// A small serialisable class for the tagged-object cases.
class CPoint : public CObject {
 public:
  const char* GetClassName() const override { return "CPoint"; }
  // The one Transfer call serves storing and loading alike, whereas CPair branches on IsStoring.
  void Serialize(CArchive& archive) override { archive.Transfer(value); }
  uint32_t value = 0;
};

class CPair : public CObject {
 public:
  const char* GetClassName() const override { return "CPair"; }
  // Storing writes the borrowed pointers; loading fills owned1 and owned2 instead, so a loaded
  // pair owns its points and leaves first and second null.
  void Serialize(CArchive& archive) override {
    if (archive.IsStoring()) {
      archive.WriteObject(first);
      archive.WriteObject(second);
    } else {
      owned1 = archive.ReadObject<CPoint>();
      owned2 = archive.ReadObject<CPoint>();
    }
  }
  CPoint* first = nullptr;
  CPoint* second = nullptr;
  std::unique_ptr<CPoint> owned1, owned2;
};

class ArchiveTest : public testing::Test {
 protected:
  ArchiveTest() {
    // Both classes must be registered before any read; a class name the catalog lacks is refused
    // with kBadClass, as the refused-input cases show.
    catalog.Register<CPoint>();
    catalog.Register<CPair>();
  }
  CClassCatalog catalog;
};

TEST_F(ArchiveTest, PrimitivesAreLittleEndianWithoutPadding) {
  CArchive out(&catalog);
  // Values go low byte first with no alignment gap: 0x1234 becomes 34 12, 0xdeadbeef becomes ef be
  // ad de, and the double 1.5 ends with f8 3f.
  out.WriteByte(0x7f);
  out.WriteWord(0x1234);
  out.WriteDword(0xdeadbeef);
  out.WriteReal(1.5);
  out.WriteDateTime(platform::DateTime(2.25));
  out.WriteCurrency(platform::Currency(-1));
  out.WriteDateTime(platform::DateTime::Null());
  EXPECT_EQ(out.Bytes(), Hex("7f 3412 efbeadde 000000000000f83f"
                             " 00000000 0000000000000240"
                             " 00000000 ffffffff ffffffff"
                             " 02000000 0000000000000000"));

  CArchive in(out.Bytes(), &catalog);
  EXPECT_EQ(in.ReadByte(), 0x7f);
  EXPECT_EQ(in.ReadWord(), 0x1234);
  EXPECT_EQ(in.ReadDword(), 0xdeadbeefu);
  EXPECT_EQ(in.ReadReal(), 1.5);
  EXPECT_EQ(in.ReadDateTime(), platform::DateTime(2.25));
  EXPECT_EQ(in.ReadCurrency(), platform::Currency(-1));
  EXPECT_EQ(in.ReadDateTime().GetStatus(), platform::DateTime::kNull);
  // Zero remaining shows the reader took exactly as many bytes as the writer produced.
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST_F(ArchiveTest, TextAndCountPrefixes) {
  struct Case {
    size_t length;
    std::string prefix;
  } cases[] = {
      {0, "00"},                      // an empty text is the single byte 0
      {254, "fe"},                    // one byte below 255
      {255, "ff ff00"},               // 255, then the length as 16 bits
      {65533, "ff fdff"},             // the largest 16-bit length
      {65534, "ff ffff feff0000"},    // 65534 and up: 255, 65535, then 32 bits
      {70000, "ff ffff 70110100"},
  };
  for (const Case& c : cases) {
    CArchive out(&catalog);
    const std::string text(c.length, 'x');
    out.WriteText(text);
    // The text is all 'x', so only the bytes before it, the prefix, are compared.
    EXPECT_EQ(out.Bytes().substr(0, out.Bytes().size() - c.length), Hex(c.prefix)) << c.length;
    CArchive in(out.Bytes(), &catalog);
    EXPECT_EQ(in.ReadText(), text) << c.length;
  }
  // Counts start with a 16-bit word in which 0xffff escapes to a 32-bit count, so 65534 fits in
  // two bytes while 65535 itself needs six.
  struct CountCase {
    size_t count;
    std::string bytes;
  } counts[] = {{0, "0000"}, {65534, "feff"}, {65535, "ffff ffff0000"}, {70000, "ffff 70110100"}};
  for (const CountCase& c : counts) {
    CArchive out(&catalog);
    out.WriteCount(c.count);
    EXPECT_EQ(out.Bytes(), Hex(c.bytes)) << c.count;
    CArchive in(out.Bytes(), &catalog);
    EXPECT_EQ(in.ReadCount(), c.count);
  }
}

TEST_F(ArchiveTest, WideTextMarkerIsReadAsEightBitText) {
  // 255, the marker 65534, a complete prefix counting characters, UTF-16LE.
  const std::string bytes = Hex("ff feff 03 4100 e900 2201") + Hex("ff feff ff ff00") + std::string(2, 'a') +
                            std::string(2 * 255 - 2, '\0');
  CArchive in(bytes, &catalog);
  EXPECT_EQ(in.ReadText(), "A\xe9?");  // a character past 8 bits has no form there
  // This prefix counts 255 characters, so 510 bytes follow and all are consumed; the result's size
  // counts characters, not bytes.
  EXPECT_EQ(in.ReadText().size(), 255u);
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST_F(ArchiveTest, TaggedObjectsShareOneTablePerArchive) {
  CPoint a, b;
  a.value = 1;
  b.value = 2;
  CArchive out(&catalog);
  out.WriteObject(&a);
  out.WriteObject(&b);        // same class: 32768 + the class's index (1)
  out.WriteObject(&a);        // same object: its bare index (2)
  out.WriteObject(nullptr);   // none: 0
  // The first object of a class brings a class record (0xffff, a schema word, the name's length,
  // the name) before its fields; the record takes index 1 and a index 2, so b's class is referred
  // to by 0x8001 and the repeat of a by 2.
  EXPECT_EQ(out.Bytes(), Hex("ffff 0100 0600 43506f696e74 01000000"
                             " 0180 02000000"
                             " 0200"
                             " 0000"));

  // A new archive (a new frame) starts a new table: the class record again.
  CArchive next(&catalog);
  next.WriteObject(&b);
  EXPECT_EQ(next.Bytes().substr(0, 2), Hex("ffff"));

  // The back reference and the null are dropped because the reader refuses a reference to an
  // object it has already read.
  const std::string firstTwo = out.Bytes().substr(0, out.Bytes().size() - 4);
  CArchive in(firstTwo, &catalog);
  EXPECT_EQ(in.ReadObject<CPoint>()->value, 1u);
  EXPECT_EQ(in.ReadObject<CPoint>()->value, 2u);
}

TEST_F(ArchiveTest, LargeIndexesUseTheThirtyTwoBitForm) {
  std::vector<CPoint> points(20000);
  CArchive out(&catalog);
  for (CPoint& point : points) out.WriteObject(&point);
  // Index 1 is the class, 2..20001 the objects; 32767 needs the long form.
  const size_t before = out.Bytes().size();
  out.WriteObject(&points[16383]);  // index 16385: a bare word
  out.WriteObject(&points[19999]);  // index 20001: still a word
  // points[16383] has index 16383 + 2 = 16385 = 0x4001 and points[19999] has 20001 = 0x4e21; both
  // are below 32767, so each is one word.
  EXPECT_EQ(out.Bytes().substr(before), Hex("0140 214e"));

  CArchive more(&catalog);
  std::vector<CPoint> many(32800);
  for (CPoint& point : many) more.WriteObject(&point);
  const size_t at = more.Bytes().size();
  more.WriteObject(&many[32799]);  // index 32801: 32767 and the index as 32 bits
  // 32801 is 0x8021; the word 0x7fff escapes to a 32-bit index, since a word with the top bit set
  // names a class.
  EXPECT_EQ(more.Bytes().substr(at), Hex("ff7f 21800000"));
  CPoint extra;
  more.WriteObject(&extra);  // a class index above 32766 would set the top bit; the class is 1 here
  EXPECT_EQ(more.Bytes().substr(at + 6, 2), Hex("0180"));
}

TEST_F(ArchiveTest, HostileInputIsRefused) {
  const auto readNumber = [](CArchive& in) { in.ReadDword(); };
  const auto readText = [](CArchive& in) { in.ReadText(); };
  const auto readTwoPoints = [](CArchive& in) {
    in.ReadObject<CPoint>();
    in.ReadObject<CPoint>();
  };
  // Each case pairs input bytes, the read that must throw and the cause expected; 0x8005 names
  // class 5, never given, and the last case finds a registered CPair where a CPoint is asked for.
  struct Case {
    const char* what;
    std::string bytes;
    CArchiveException::Cause cause;
    std::function<void(CArchive&)> read;
  } cases[] = {
      {"truncated number", Hex("0102"), CArchiveException::kEndOfFile, readNumber},
      {"text longer than the data", Hex("ff ffff ffffffff 41"), CArchiveException::kEndOfFile, readText},
      {"wide text longer than the data", Hex("ff feff ff ffff ffffff7f"), CArchiveException::kEndOfFile, readText},
      {"wide marker twice", Hex("ff feff ff feff 01"), CArchiveException::kBadFormat, readText},
      {"unknown class", Hex("ffff 0100 0400 4e6f7065"), CArchiveException::kBadClass, readTwoPoints},
      {"foreign schema", Hex("ffff 0200 0600 43506f696e74 01000000"), CArchiveException::kBadSchema, readTwoPoints},
      {"class name too long", Hex("ffff 0100 4000") + std::string(64, 'C'), CArchiveException::kBadClass,
       readTwoPoints},
      {"class index never given", Hex("0580"), CArchiveException::kBadFormat, readTwoPoints},
      {"object index never given", Hex("0900"), CArchiveException::kBadFormat, readTwoPoints},
      {"back reference", Hex("ffff 0100 0600 43506f696e74 01000000 0200"), CArchiveException::kBadFormat,
       readTwoPoints},
      {"class of the wrong kind", Hex("ffff 0100 0500 4350616972 0000 0000"), CArchiveException::kBadClass,
       readTwoPoints},
  };
  for (const Case& c : cases) {
    CArchive in(c.bytes, &catalog);
    try {
      c.read(in);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const CArchiveException& e) {
      EXPECT_EQ(e.cause, c.cause) << c.what << ": " << e.text;
    }
  }
}

TEST_F(ArchiveTest, ObjectsInsideObjectsRoundTrip) {
  CPoint a, b;
  a.value = 7;
  b.value = 9;
  CPair pair;
  pair.first = &a;
  pair.second = &b;
  CArchive out(&catalog);
  out.WriteObject(&pair);
  CArchive in(out.Bytes(), &catalog);
  // Untyped ReadObject returns the base type, so the cast checks that the catalog built a CPair,
  // whose Serialize then read both points from the same table.
  std::unique_ptr<CObject> read = in.ReadObject();
  auto* loaded = dynamic_cast<CPair*>(read.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->owned1->value, 7u);
  EXPECT_EQ(loaded->owned2->value, 9u);
}

}  // namespace

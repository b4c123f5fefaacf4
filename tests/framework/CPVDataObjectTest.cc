/*
 * Checks that CPVDataObject's Equals, Greater and Less are true only between values of the same
 * kind: a NaN equals nothing, and a text never matches a number. EqualsUnsigned and EqualsText
 * read their raw fields whatever the kind, and a value written to an archive reads back equal.
 */
#include "framework/CPVDataObject.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/CArchive.h"

namespace {

TEST(CPVDataObjectTest, ComparesOnlyValuesOfTheSameKind) {
  struct Case {
    CPVDataObject a, b;
    bool equal, greater, less;
  } cases[] = {
      {CPVDataObject(int32_t{-1}), CPVDataObject(int32_t{1}), false, false, true},  // signed order
      {CPVDataObject(uint32_t{0xffffffff}), CPVDataObject(uint32_t{1}), false, true, false},  // unsigned order
      {CPVDataObject(std::string("\xe9")), CPVDataObject(std::string("z")), false, true, false},  // bytes unsigned
      {CPVDataObject(std::string("abc")), CPVDataObject(std::string("abc")), true, false, false},
      {CPVDataObject(std::string("Abc")), CPVDataObject(std::string("abc")), false, false, true},  // case matters
      {CPVDataObject(2.5), CPVDataObject(2.5), true, false, false},
      {CPVDataObject(std::nan("")), CPVDataObject(std::nan("")), false, false, false},
      {CPVDataObject(std::string("0")), CPVDataObject(int32_t{0}), false, false, false},  // kinds differ
  };
  // Each case checks all three relations; for the NaN pair and the mixed-kind pair all three are
  // false, so neither order holds.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Equals(c.b), c.equal);
    EXPECT_EQ(c.a.Greater(c.b), c.greater);
    EXPECT_EQ(c.a.Less(c.b), c.less);
  }
  CPVDataObject text(std::string("x"));
  text.m_unsigned = 7;  // the raw field, whatever the kind says
  EXPECT_TRUE(text.EqualsUnsigned(7));
  EXPECT_TRUE(text.EqualsText("x"));
}

TEST(CPVDataObjectTest, ArchiveFormHoldsAllFiveFields) {
  CPVDataObject value(std::string("hi"));
  value.m_unsigned = 1;
  value.m_signed = -2;
  value.m_real = 0.5;
  CArchive out;
  value.Serialize(out);
  EXPECT_EQ(out.Bytes(), std::string("\x02\0\0\0\x01\0\0\0\xfe\xff\xff\xff\0\0\0\0\0\0\xe0\x3f\x02hi", 23));
  CPVDataObject loaded;
  // The same Serialize call writes to out and reads from this archive, which is built from the
  // written bytes; loaded must then equal value and keep the -2 in m_signed as well.
  CArchive in(out.Bytes(), nullptr);
  loaded.Serialize(in);
  EXPECT_TRUE(loaded.Equals(value));
  EXPECT_EQ(loaded.m_signed, -2);
}

}  // namespace

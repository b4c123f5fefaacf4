/*
 * Checks CPVRCPMessage against fixed byte frames, both the plain Serialize output and the tagged
 * WriteObject form carrying the class name, then checks that ReadObject rebuilds the fields from
 * the tagged bytes once the remote classes are registered.
 */
#include "remote/CPVRCPMessage.h"

#include <gtest/gtest.h>

#include "framework/CServiceManager.h"
#include "platform/CArchive.h"
#include "remote/RemoteClasses.h"

namespace {

TEST(CPVRCPMessageTest, GoldenFrames) {
  CClassCatalog catalog;
  CServiceManager services;
  RegisterRemoteClasses(catalog, services);
  CPVRCPMessage message(22, "Alice", "", "x");

  CArchive plain(&catalog);
  message.Serialize(plain);
  EXPECT_EQ(plain.Bytes(), std::string("\x16\x00\x05" "Alice" "\x00\x01x", 11));

  CArchive tagged(&catalog);
  tagged.WriteObject(&message);
  EXPECT_EQ(tagged.Bytes(), std::string("\xff\xff\x01\x00\x0d\x00" "CPVRCPMessage" "\x16\x00\x05" "Alice" "\x00\x01x", 30));

  CArchive in(tagged.Bytes(), &catalog);
  std::unique_ptr<CPVRCPMessage> read = in.ReadObject<CPVRCPMessage>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->code, 22);
  EXPECT_EQ(read->firstText, "Alice");
  EXPECT_EQ(read->thirdText, "x");
}

}  // namespace

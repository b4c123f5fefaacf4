#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "access/CGroup.h"
#include "access/CMachine.h"
#include "access/CUser.h"
#include "engine/CPortavaEngine.h"
#include "net/X1Socket.h"

namespace {

// The engine object is the process's one instance; these cases use it
// without starting its thread and leave it empty again.
class EngineAccessTest : public testing::Test {
 protected:
  void TearDown() override {
    theEngine.Machines().RemoveAll();
    CGroupMemberDatabase::Guard guard(theEngine.UserDatabase());
    theEngine.UserDatabase().RemoveAll();
  }

  void AddMachine(const std::string& address, const std::string& user) {
    auto* machine = new CMachine(address);
    machine->UserName = user;
    CMachineMap::Guard guard(theEngine.Machines());
    theEngine.Machines().SetAt(address, machine);
  }
};

TEST_F(EngineAccessTest, FindMemberChecksTheKind) {
  theEngine.UserDatabase().EnsureDefaults();
  EXPECT_NE(theEngine.FindMember("Guest", false), nullptr);
  EXPECT_EQ(theEngine.FindMember("Guest", true), nullptr);
  EXPECT_NE(theEngine.FindMember("Users", true), nullptr);
  EXPECT_EQ(theEngine.FindMember("Users", false), nullptr);
  EXPECT_EQ(theEngine.FindMember("Nobody", false), nullptr);
}

TEST_F(EngineAccessTest, DeleteUserForgetsOnlyTheFirstMachineOfThatUser) {
  theEngine.UserDatabase().Add(std::make_unique<CUser>("Alice", "", "", ""));
  theEngine.UserDatabase().Add(std::make_unique<CGroup>("Staff", ""));
  AddMachine("10.0.0.1", "Alice");
  AddMachine("10.0.0.2", "Alice");
  AddMachine("10.0.0.3", "Bob");

  theEngine.DeleteUser("Nobody");
  theEngine.DeleteUser("Staff");  // a group is not a user
  EXPECT_EQ(theEngine.Machines().GetCount(), 3u);
  EXPECT_NE(theEngine.FindMember("Staff", true), nullptr);

  theEngine.DeleteUser("Alice");
  EXPECT_EQ(theEngine.FindMember("Alice", false), nullptr);
  EXPECT_EQ(theEngine.Machines().GetCount(), 2u);
  EXPECT_EQ(theEngine.Machines().Lookup("10.0.0.1"), nullptr);
  EXPECT_NE(theEngine.Machines().Lookup("10.0.0.2"), nullptr);
  // Both locks are free again (taken in the engine's order: machines first).
  EXPECT_TRUE(std::async(std::launch::async, [] {
                CMachineMap::Guard a(theEngine.Machines());
                CGroupMemberDatabase::Guard b(theEngine.UserDatabase());
                return true;
              }).get());
}

TEST_F(EngineAccessTest, DefaultRightsAreTheFirstThreeEngineRights) {
  EXPECT_EQ(theEngine.DefaultRight(0), theEngine.Right(0));
  EXPECT_EQ(theEngine.DefaultRight(2), theEngine.Right(2));
  EXPECT_EQ(theEngine.DefaultRight(3), nullptr);
  EXPECT_NE(theEngine.Right(10), nullptr);
  EXPECT_EQ(theEngine.Right(11), nullptr);
}

}  // namespace

// Regression: the engine's overlapped mode never reached the sockets, so no
// write had a deadline.
TEST(EngineSocketMode, SocketsTakeTheEnginesMode) {
  theEngine.SetSocketIOMode(X1Socket::kOverlappedMode);
  X1Socket overlapped;
  theEngine.SetSocketIOMode(X1Socket::kDirectMode);
  X1Socket direct;
  EXPECT_EQ(overlapped.GetIOMode(), X1Socket::kOverlappedMode);
  EXPECT_EQ(direct.GetIOMode(), X1Socket::kDirectMode);
}

// The asynchronous look-up: its completion message and result, and look-ups
// whose owner goes first leave nothing behind.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <memory>
#include <vector>

#include "net/AsyncHostLookup.h"
#include "platform/Clock.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadMessage.h"

namespace {

constexpr uint32_t kDone = 0x040A;

TEST(AsyncHostLookup, PostsTheOutcomeToTheThreadThatAsked) {
  auto queue = platform::MessageQueue::Current();
  std::unique_ptr<AsyncHostLookup> lookup = AsyncHostLookup::Start("localhost", platform::GetCurrentThreadId(), kDone);
  ASSERT_TRUE(lookup);
  EXPECT_NE(lookup->Handle(), 0u);
  platform::Message message;
  ASSERT_TRUE(queue->Get(message, platform::MessageQueue::Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(message.code, kDone);
  EXPECT_EQ(message.wParam, lookup->Handle());
  EXPECT_EQ(message.lParam >> 16, 0u);
  ASSERT_GE(message.lParam & 0xFFFF, 1u);
  EXPECT_EQ(lookup->Error(), 0);
  ASSERT_FALSE(lookup->Addresses().empty());
  EXPECT_EQ(lookup->Addresses().front(), htonl(INADDR_LOOPBACK));
}

TEST(AsyncHostLookup, LookupsWhoseOwnerWentAreForgotten) {
  const size_t before = AsyncHostLookup::Outstanding();
  {
    std::vector<std::unique_ptr<AsyncHostLookup>> lookups;
    // A thread that is gone: whatever is posted is refused, and nothing waits for it.
    for (int i = 0; i < 200; ++i) lookups.push_back(AsyncHostLookup::Start("localhost", 0x7FFFFFF0u, kDone));
  }
  for (int waited = 0; waited < 30000 && AsyncHostLookup::Outstanding() > before; waited += 10) platform::Sleep(10);
  EXPECT_EQ(AsyncHostLookup::Outstanding(), before);
}

}  // namespace

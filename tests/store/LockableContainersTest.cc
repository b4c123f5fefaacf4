/*
 * Runs one lock test over the map, list and array container templates, then checks that all three
 * hold elements by pointer without owning them. The typed suite makes each container type one
 * instance of the lock test. OtherThreadCanLock is the shared probe: it tries to take a Guard from
 * a second thread and gives up after five seconds. The two plain tests build all three containers
 * side by side, fill them with the same items and watch a shared counter to see when those items
 * die.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/store/CLockableArray.h"
#include "engine/store/CLockableList.h"
#include "engine/store/CLockableMap.h"

using namespace std::chrono_literals;

namespace {

// Counts its own destruction, to show that containers never destroy elements.
struct Item {
  explicit Item(int* destroyed) : destroyed(destroyed) {}
  ~Item() { ++*destroyed; }
  int* destroyed;
};

// Locks the container on another thread; true when that succeeded in time.
template <class Container>
bool OtherThreadCanLock(Container& container) {
  // A true result means the Guard's constructor returned on the other thread, so the lock could be
  // taken there.
  auto locked = std::async(std::launch::async, [&container] {
    typename Container::Guard guard(container);
    return true;
  });
  // On a timeout the && stops before get(), so false means five seconds passed without the lock
  // being taken.
  return locked.wait_for(5s) == std::future_status::ready && locked.get();
}

template <class Container>
class LockableContainerTest : public testing::Test {};

using Containers =
    testing::Types<CLockableMap<Item>, CLockableList<Item>, CLockableArray<Item>>;
TYPED_TEST_SUITE(LockableContainerTest, Containers);

TYPED_TEST(LockableContainerTest, LockIsRecursiveAndFreedAfterAsManyUnlocks) {
  TypeParam container;
  // Both calls come from the same thread and both return 0, so the second Lock does not wait on
  // the first.
  EXPECT_EQ(container.Lock(), 0);
  EXPECT_EQ(container.Lock(), 0);
  // Held once still: another thread must wait.
  container.Unlock();
  // This thread blocks in the Guard's constructor. The 50 ms timeout below shows that one Unlock
  // after two Locks did not free the lock.
  auto blocked = std::async(std::launch::async, [&container] {
    typename TypeParam::Guard guard(container);
  });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // The second Unlock balances the two Locks, so the waiting Guard can now be taken.
  container.Unlock();
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  // A fresh thread confirms that the lock is free again once the helper's Guard has gone.
  EXPECT_TRUE(OtherThreadCanLock(container));
}

TEST(LockableContainers, EmptyingLeavesTheObjectsAlive) {
  int destroyed = 0;
  std::unique_ptr<Item> a = std::make_unique<Item>(&destroyed);
  std::unique_ptr<Item> b = std::make_unique<Item>(&destroyed);
  {
    CLockableMap<Item> map;
    CLockableList<Item> list;
    CLockableArray<Item> array;
    // Each item sits in all three containers at once, so removal by key, by pointer and by index,
    // and RemoveAll, can each be checked for deleting it.
    map.SetAt("a", a.get());
    map.SetAt("b", b.get());
    list.AddTail(a.get());
    list.AddTail(b.get());
    array.Add(a.get());
    array.Add(b.get());
    EXPECT_TRUE(map.RemoveKey("a"));
    EXPECT_TRUE(list.Remove(a.get()));
    // Index 0 holds a, because it was added first.
    EXPECT_TRUE(array.RemoveAt(0));
    map.RemoveAll();
    list.RemoveAll();
    array.RemoveAll();
    EXPECT_TRUE(map.IsEmpty() && list.IsEmpty() && array.IsEmpty());
    // b goes back in so that destroying the containers also has to spare it.
    map.SetAt("b", b.get());
    list.AddTail(b.get());
    array.Add(b.get());
  }
  // Zero here means that no removal, no RemoveAll and no container destructor deleted a or b.
  EXPECT_EQ(destroyed, 0);
  a.reset();
  b.reset();
  // Only the owning unique_ptrs destroy the items, once each.
  EXPECT_EQ(destroyed, 2);
}

TEST(LockableContainers, MapLookupDistinguishesMissingFromNull) {
  int destroyed = 0;
  Item item(&destroyed);
  CLockableMap<Item> map;
  map.SetAt("Key", &item);
  // A key may map to nullptr. The out-parameter form of Lookup below tells such a key apart from
  // one that is absent.
  map.SetAt("null", nullptr);
  Item* found = nullptr;
  EXPECT_TRUE(map.Lookup("Key", found));
  EXPECT_EQ(found, &item);
  // The one-argument form gives nullptr for an absent key, as the differently cased "key" shows.
  EXPECT_EQ(map.Lookup("key"), nullptr);  // keys are case-sensitive
  EXPECT_TRUE(map.Lookup("null", found));
  EXPECT_EQ(found, nullptr);
  EXPECT_FALSE(map.Lookup("absent", found));
  // GetClassName gives the template's name without its argument.
  EXPECT_EQ(std::string(map.GetClassName()), "CLockableMap");
  EXPECT_EQ(std::string(CLockableList<Item>().GetClassName()), "CLockableList");
  EXPECT_EQ(std::string(CLockableArray<Item>().GetClassName()), "CLockableArray");
}

}  // namespace

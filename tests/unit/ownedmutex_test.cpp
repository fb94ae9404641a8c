// The lock that knows its owner: a second take by the thread that holds it
// fails loudly in the test builds, and the work handed to later() runs once
// the lock is let go, in the order of the locked steps.
#include "platform/ownedMutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/syncPoints.hpp"

using pelk::vum::dak::platform::OwnedMutex;

TEST(OwnedMutex, ASecondTakeByItsHolderAbortsSayingWhereItWasTaken) {
    if (!pelk::vum::dak::platform::syncPoints::compiledIn()) GTEST_SKIP() << "this build does not check its locks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OwnedMutex mutex("the test's book");
    EXPECT_DEATH(
        {
            OwnedMutex::Lock first(mutex);
            OwnedMutex::Lock again(mutex);
        },
        "the test's book: the lock is taken again by the thread that holds it, at .*ownedmutex_test.cpp:[0-9]+ .*; "
        "it was taken at .*ownedmutex_test.cpp:[0-9]+");
    // Taken in turn, by one thread and by others, it is an ordinary lock.
    { OwnedMutex::Lock one(mutex); }
    { OwnedMutex::Lock two(mutex); }
    std::thread other([&] { OwnedMutex::Lock three(mutex); });
    other.join();
}

TEST(OwnedMutex, WorkHandedOverRunsOnceTheLockIsLetGoInTheOrderOfTheSteps) {
    OwnedMutex mutex("order");
    std::vector<int> order;  // written by the work alone, one batch at a time
    std::atomic<bool> heldWhileRunning{false};
    {
        OwnedMutex::Lock lock(mutex);
        lock.later([&] {
            heldWhileRunning = heldWhileRunning || mutex.heldHere();
            order.push_back(1);
            // A locked step inside the work hands over what follows it.
            OwnedMutex::Lock inner(mutex);
            inner.later([&] { order.push_back(3); });
        });
        lock.later([&] { order.push_back(2); });
        EXPECT_TRUE(order.empty()) << "handed-over work ran under the lock";
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(heldWhileRunning.load());
    // Steps of many threads: each number is handed over in its step, and the
    // work runs in the order of the steps.
    std::vector<int> taken;
    order.clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                OwnedMutex::Lock lock(mutex);
                const int n = static_cast<int>(taken.size());
                taken.push_back(n);
                lock.later([&order, n] { order.push_back(n); });
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(order, taken);
}

/*
 * Exercises the pool in util::Allocator: how it grows, which object it hands out next, and how it
 * fails. Most tests use a factory that numbers items in creation order, so an id shows which
 * object the scan picked. An object counts as in use while a test holds its shared_ptr, which is
 * why the handed-out pointers are collected in vectors.
 */
#include "util/allocator.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct Item {
  int id = -1;
};

// A pool whose objects carry their creation index.
struct NumberedPool {
  // Must stay declared before pool: members are initialised in declaration order, and the factory
  // may increment this while pool is being constructed.
  int made = 0;
  util::Allocator<Item> pool;
  explicit NumberedPool(std::size_t initialCount, const std::string &name = "frames")
      : pool([this] { return std::unique_ptr<Item>(new Item{made++}); }, name, initialCount) {}
};

TEST(Allocator, GrowsByFiveAndHandsOutInRotation) {
  NumberedPool p(0);
  EXPECT_EQ(p.pool.size(), 0u);
  std::vector<std::shared_ptr<Item>> held;
  held.push_back(p.pool.next());
  EXPECT_EQ(p.pool.size(), 5u);
  EXPECT_EQ(held.back()->id, 1);  // the scan starts after the cursor at 0
  for (int expected : {2, 3, 4, 0}) {
    held.push_back(p.pool.next());
    EXPECT_EQ(held.back()->id, expected);
  }
  // All five are held, so the pool grows by five more and hands out the first new one.
  held.push_back(p.pool.next());
  EXPECT_EQ(p.pool.size(), 10u);
  EXPECT_EQ(held.back()->id, 5);
}

TEST(Allocator, ReleasedObjectComesBackOnlyInTurn) {
  NumberedPool p(0);
  auto first = p.pool.next();   // id 1
  auto second = p.pool.next();  // id 2
  second.reset();
  auto third = p.pool.next();
  EXPECT_EQ(third->id, 3);  // not the just-released 2
  third->id = 42;           // objects come back as they were left
  third.reset();
  std::vector<std::shared_ptr<Item>> held;
  // The scan goes on from 3: it gives 4, wraps to 0, skips 1, which first still holds, then gives
  // 2 and the object renumbered 42.
  for (int i = 0; i < 4; ++i) held.push_back(p.pool.next());
  EXPECT_EQ(held[0]->id, 4);
  EXPECT_EQ(held[1]->id, 0);
  EXPECT_EQ(held[2]->id, 2);
  EXPECT_EQ(held[3]->id, 42);
  EXPECT_EQ(p.pool.size(), 5u);
}

TEST(Allocator, StopsAtCapacityWithItsErrorAndRecovers) {
  NumberedPool p(98, "bitmapCopies");
  std::vector<std::shared_ptr<Item>> held;
  for (int i = 0; i < 98; ++i) held.push_back(p.pool.next());
  EXPECT_EQ(p.pool.size(), 98u);
  held.push_back(p.pool.next());
  EXPECT_EQ(p.pool.size(), 100u);  // grown by 2, not 5
  EXPECT_GE(held.back()->id, 98);
  held.push_back(p.pool.next());
  EXPECT_GE(held.back()->id, 98);

  try {
    p.pool.next();
    FAIL() << "no error at capacity";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Quorvex error: Allocator `bitmapCopies` reached max capacity: 100.");
  }
  EXPECT_EQ(p.pool.tryNext(), nullptr);
  EXPECT_EQ(p.pool.size(), 100u);

  // A raw pointer keeps the identity for comparison without keeping the object in use.
  Item *released = held[37].get();
  held[37].reset();
  EXPECT_EQ(p.pool.next().get(), released);
  // Still 100, so the released object was reused and the factory not called again.
  EXPECT_EQ(p.made, 100);
}

TEST(Allocator, InitialCountAboveCapacityNeverGrows) {
  // The limit of 100 bounds growth, not the initial count.
  NumberedPool p(103);
  std::vector<std::shared_ptr<Item>> held;
  for (int i = 0; i < 103; ++i) held.push_back(p.pool.next());
  EXPECT_EQ(p.pool.size(), 103u);
  EXPECT_THROW(p.pool.next(), std::runtime_error);
  EXPECT_EQ(p.pool.tryNext(), nullptr);
  EXPECT_EQ(p.made, 103);
}

TEST(Allocator, ObjectsOutliveThePool) {
  std::shared_ptr<std::string> kept;
  {
    util::Allocator<std::string> pool("strings");
    kept = pool.next();
    *kept = "still here";
  }
  EXPECT_EQ(*kept, "still here");
}

TEST(Allocator, FactoryFaults) {
  try {
    util::Allocator<Item> pool(util::Allocator<Item>::Factory(), "empty", 0);
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(std::string(e.what()), testing::StartsWith("Quorvex error: x:")) << e.what();
  }

  int calls = 0;
  util::Allocator<Item> failing(
      [&calls]() -> std::unique_ptr<Item> {
        if (++calls == 3) throw std::runtime_error("factory failed");
        return std::make_unique<Item>();
      },
      "failing", 0);
  EXPECT_THROW(failing.next(), std::runtime_error);
  // The third call threw during the first growth, leaving two idle objects for the next request.
  EXPECT_EQ(failing.size(), 2u);  // the objects made before the error stay
  EXPECT_NE(failing.next(), nullptr);
}

}  // namespace

// The object and pickup pools on their own (no server core: nothing is sent
// and no callback is raised).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "game/objectpool.h"
#include "game/pickuppool.h"

namespace {

constexpr Vector3 kOrigin{0.0f, 0.0f, 0.0f};

TEST(ObjectPool, GlobalIdsRunFromOneTo254) {
  auto pool = std::make_unique<ObjectPool>();
  for (int i = 1; i <= 254; ++i) ASSERT_EQ(pool->New(100, kOrigin, kOrigin), i);
  EXPECT_EQ(pool->New(100, kOrigin, kOrigin), kInvalidObjectId);
  EXPECT_EQ(pool->GetAt(0), nullptr);
  EXPECT_EQ(pool->GetAt(255), nullptr);
  EXPECT_EQ(pool->GetSlotState(255), 0);
  EXPECT_EQ(pool->Delete(7), 1);
  EXPECT_EQ(pool->Delete(7), 0);
  EXPECT_EQ(pool->NewForPlayer(3, 100, kOrigin, kOrigin), 7);  // the only id without a global object
  EXPECT_EQ(pool->NewForPlayer(3, 100, kOrigin, kOrigin), kInvalidObjectId);
  EXPECT_EQ(pool->NewForPlayer(4, 100, kOrigin, kOrigin), 7);
}

TEST(ObjectPool, GlobalAndPlayerObjectsShareTheIdSpace) {
  auto pool = std::make_unique<ObjectPool>();
  EXPECT_EQ(pool->NewForPlayer(3, 10, kOrigin, kOrigin), 1);
  EXPECT_EQ(pool->New(11, kOrigin, kOrigin), 2);  // id 1 is held by player 3
  EXPECT_EQ(pool->NewForPlayer(4, 12, kOrigin, kOrigin), 1);
  EXPECT_EQ(pool->NewForPlayer(4, 13, kOrigin, kOrigin), 3);  // never a global object's id
  ASSERT_NE(pool->GetPlayerObject(3, 1), nullptr);
  ASSERT_NE(pool->GetPlayerObject(4, 1), nullptr);
  EXPECT_NE(pool->GetPlayerObject(3, 1), pool->GetPlayerObject(4, 1));
  EXPECT_EQ(pool->GetPlayerObject(3, 1)->model, 10);
  EXPECT_EQ(pool->GetPlayerObject(4, 1)->model, 12);

  EXPECT_EQ(pool->DeleteForPlayer(3, 1), 1);
  EXPECT_EQ(pool->DeleteForPlayer(3, 1), 0);
  EXPECT_EQ(pool->GetPlayerObject(3, 1), nullptr);
  EXPECT_NE(pool->GetPlayerObject(4, 1), nullptr);
  EXPECT_EQ(pool->New(14, kOrigin, kOrigin), 4);  // id 1 still held by player 4
  EXPECT_EQ(pool->DeleteForPlayer(4, 1), 1);
  EXPECT_EQ(pool->New(15, kOrigin, kOrigin), 1);  // free again

  EXPECT_TRUE(pool->IsPlayerObjectUsed(4, 3));
  EXPECT_FALSE(pool->IsPlayerObjectUsed(3, 3));
  EXPECT_FALSE(pool->IsPlayerObjectUsed(200, 3));
  EXPECT_EQ(pool->GetPlayerObject(200, 3), nullptr);
  EXPECT_EQ(pool->NewForPlayer(200, 1, kOrigin, kOrigin), kInvalidObjectId);
  EXPECT_EQ(pool->DeleteForPlayer(4, 255), 0);
  // The destructor frees whatever is left (the sanitizer build checks it).
}

TEST(WorldObject, TravelTimeAndSteps) {
  WorldObject a(1, kOrigin, kOrigin);
  EXPECT_FLOAT_EQ(a.MoveTo(3.0f, 4.0f, 0.0f, 2.0f), 2.5f);

  struct Case {
    float speed;
    int arrivalTick;  // 0: never within 20 ticks
  } cases[] = {{2.0f, 5}, {3.0f, 4}, {10.0f, 1}, {0.0f, 0}, {-2.0f, 0}, {NAN, 0}};
  for (const Case& c : cases) {
    WorldObject o(1, {0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f});
    o.MoveTo(10.0f, 0.0f, 0.0f, c.speed);
    int arrived = 0;
    for (int tick = 1; tick <= 20 && !arrived; ++tick) {
      if (o.Process(1.0f)) arrived = tick;
    }
    EXPECT_EQ(arrived, c.arrivalTick) << "speed " << c.speed;
    if (c.arrivalTick) {
      EXPECT_EQ(o.Position().x, 10.0f);  // exactly on the target
      EXPECT_FALSE(o.IsMoving());
      EXPECT_FALSE(o.Process(1.0f));
    } else {
      EXPECT_EQ(o.Position().x, 0.0f) << "speed " << c.speed;  // a speed not above 0 stands still
    }
    EXPECT_EQ(o.Rotation().z, 3.0f);
  }

  // Speed 0 on its own target arrives on the next step.
  WorldObject still(1, {5.0f, 5.0f, 5.0f}, kOrigin);
  EXPECT_EQ(still.MoveTo(5.0f, 5.0f, 5.0f, 0.0f), 0.0f);
  EXPECT_TRUE(still.Process(1.0f));

  // Halfway there after one step of a two-step journey; Stop ends it.
  WorldObject half(1, kOrigin, kOrigin);
  half.MoveTo(0.0f, 8.0f, 6.0f, 5.0f);
  EXPECT_FALSE(half.Process(1.0f));
  EXPECT_FLOAT_EQ(half.Position().y, 4.0f);
  EXPECT_FLOAT_EQ(half.Position().z, 3.0f);
  half.Stop();
  EXPECT_FALSE(half.Process(1.0f));
  EXPECT_FLOAT_EQ(half.Position().y, 4.0f);
}

TEST(PickupPool, LimitReuseAndStaticPickups) {
  PickupPool pool;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(pool.New(1240, 2, 1.0f, 2.0f, 3.0f, i < 10), i);
  EXPECT_EQ(pool.GetCount(), 100);
  EXPECT_EQ(pool.New(1240, 2, 0.0f, 0.0f, 0.0f, false), -1);
  EXPECT_EQ(pool.GetCount(), 100);

  struct Case {
    std::int32_t id;
    int result;
  } deletes[] = {{5, 0}, {-1, 0}, {100, 0}, {0x10000005, 0}, {15, 1}, {15, 0}, {99, 1}};
  for (const Case& c : deletes) EXPECT_EQ(pool.Delete(c.id), c.result) << c.id;
  EXPECT_EQ(pool.GetCount(), 98);
  EXPECT_EQ(pool.GetState(5), PickupPool::kStatic);
  EXPECT_EQ(pool.GetState(15), PickupPool::kFree);
  EXPECT_EQ(pool.New(1, 1, 0.0f, 0.0f, 0.0f, false), 15);
  EXPECT_EQ(pool.New(2, 1, 0.0f, 0.0f, 0.0f, false), 99);
  ASSERT_NE(pool.GetAt(15), nullptr);
  EXPECT_EQ(pool.GetAt(15)->model, 1);
  EXPECT_EQ(pool.GetAt(100), nullptr);
}

}  // namespace

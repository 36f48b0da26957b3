// The relay as players meet it: what another player receives of a record,
// bit for bit, and how often, by distance, world and spectating.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "game/messages.h"
#include "tests/sync/sync_env.h"

namespace sync_test {
namespace {

// `send` may run several times before a relay arrives, so it must be fit for repeating.
std::optional<Event> RelayOf(Bot& from, Bot& to, std::uint8_t kind, const std::function<void()>& send) {
  return SendUntilRelayed(from, to, kind, send);
}

TEST(Relay, OnFootRecordArrivesBitForBit) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  ASSERT_TRUE(a && b);

  // The fractions used are exact in binary, so the relayed numbers can be compared for equality.
  // Zero values stand among the others (upDown, armour, the y velocity), because a field that is
  // unset must also come out as 0 without shifting those after it.
  OnFootSync r = OnFootAt(10.0f, 20.0f, 3.5f);
  r.leftRight = 0xFF80;
  r.upDown = 0;
  r.keys = 0x0104;
  r.angle = 271.25f;
  r.health = 100;
  r.armour = 0;
  r.weapon = 24;
  r.specialAction = 3;
  r.velocity = {0.5f, 0.0f, -0.0f};
  r.surfVehicle = 12;
  r.surfOffset = {1.0f, -2.0f, 0.25f};
  const auto ev = RelayOf(*a, *b, PACKET_ONFOOT_SYNC, [&] { a->SendOnFootSync(r); });
  ASSERT_TRUE(ev && ev->decoded) << (ev ? ev->ToString() : "nothing");
  EXPECT_EQ(ev->Int("playerId"), a->PlayerId());
  EXPECT_EQ(ev->Int("leftRight"), 0xFF80);
  EXPECT_EQ(ev->Int("upDown"), 0);
  EXPECT_EQ(ev->Int("keys"), 0x0104);
  EXPECT_EQ(ev->Float("x"), 10.0);
  EXPECT_EQ(ev->Float("y"), 20.0);
  EXPECT_EQ(ev->Float("z"), 3.5);
  EXPECT_EQ(ev->Float("angle"), 271.25);
  // Health 100 gives the high half 15 and armour 0 the low half 0, hence 0xF0.
  EXPECT_EQ(ev->Int("healthArmour"), 0xF0);
  EXPECT_EQ(ev->Int("weapon"), 24);
  EXPECT_EQ(ev->Int("specialAction"), 3);
  EXPECT_EQ(ev->Float("vx"), 0.5);
  EXPECT_EQ(ev->Float("vz"), 0.0);  // -0.0 counts as unset
  EXPECT_EQ(ev->Int("surfVehicle"), 12);
  EXPECT_EQ(ev->Float("sy"), -2.0);
  // The sender hears nothing of its own record.
  EXPECT_TRUE(a->NothingWithin([](const Event& e) { return e.kind == Event::Kind::kMessage; }, kQuiet));

  // The relay alone would not show what the server keeps, so its own copy is checked as well: the
  // position, the health as a float and weapon 24 in its slot, 2.
  core.With([&](NetGame& g) {
    Player* p = core.PlayerAt(g, a->PlayerId());
    EXPECT_EQ(p->GetState(), kPlayerStateOnFoot);
    EXPECT_EQ(p->position.x, 10.0f);
    EXPECT_EQ(p->health, 100.0f);
    EXPECT_EQ(p->weapon[2], 24);
  });
  // Written by the game mode's OnPlayerStateChange: the player id, then the callback's second and
  // third arguments. The record took the player to state 1 from 0.
  EXPECT_TRUE(core.WaitLog("state " + std::to_string(a->PlayerId()) + " 1 0"));
}

TEST(Relay, HealthAndArmourShareOneByte) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  ASSERT_TRUE(a && b);
  // Each value becomes four bits, health in the high half and armour in the low: the value divided
  // by 7, rounded down, with 100 and above giving 15. So 7 and 99 become 1 and 14, which is 0x1E;
  // 98 and 14 become 14 and 2, which is 0xE2; 6 is lost as 0.
  struct Case {
    std::uint8_t health, armour, byte;
  } cases[] = {{100, 0, 0xF0}, {6, 6, 0x00}, {7, 99, 0x1E}, {0, 255, 0x0F}, {98, 14, 0xE2}};
  for (const Case& c : cases) {
    OnFootSync r = OnFootAt(1, 1, 1);
    r.health = c.health;
    r.armour = c.armour;
    const auto ev = RelayOf(*a, *b, PACKET_ONFOOT_SYNC, [&] { a->SendOnFootSync(r); });
    ASSERT_TRUE(ev && ev->decoded);
    EXPECT_EQ(ev->Int("healthArmour"), c.byte) << int(c.health) << "/" << int(c.armour);
  }
}

// The weapon a record reports passes the world's weapon mask and must belong
// to a weapon slot; otherwise the others see none.
TEST(Relay, WeaponMaskAndSlots) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  ASSERT_TRUE(a && b);
  struct Case {
    std::uint8_t weapon;
    bool refuse24;
    std::uint8_t relayed;
    int slot;
    std::uint8_t slotWeapon;
  } cases[] = {
      {24, false, 24, 2, 24},  // allowed, slot 2
      {20, false, 0, 0, 0},    // refused by the default mask, and slotless
      {40, false, 0, 0, 0},    // refused by the default mask: slot 0 cleared
      {70, false, 0, 0, 0},    // tests bit 6 (allowed) but belongs to no slot
      {24, true, 0, 0, 0},     // a script refused it
  };
  for (const Case& c : cases) {
    core.With([&](NetGame& g) {
      // Set anew for each case, so that the refusal of weapon 24 in the last one starts from the
      // default mask. Clearing bit 24 refuses that weapon and leaves the other bits alone.
      g.world.weaponMask[0] = c.refuse24 ? (kWeaponMaskLowDefault & ~(1u << 24)) : kWeaponMaskLowDefault;
      Player* p = core.PlayerAt(g, a->PlayerId());
      // Fills the slots with a value that no case expects, so that a slot the server cleared (0)
      // can be told from one it never touched (0xEE).
      std::memset(p->weapon, 0xEE, sizeof p->weapon);
    });
    OnFootSync r = OnFootAt(1, 1, 1);
    r.weapon = c.weapon;
    const auto ev = RelayOf(*a, *b, PACKET_ONFOOT_SYNC, [&] { a->SendOnFootSync(r); });
    ASSERT_TRUE(ev && ev->decoded);
    EXPECT_EQ(ev->Int("weapon"), c.relayed) << int(c.weapon);
    core.With([&](NetGame& g) {
      // `slot` is where the weapon should have gone, or slot 0 for a refused or slotless one,
      // which must then have been cleared.
      EXPECT_EQ(core.PlayerAt(g, a->PlayerId())->weapon[c.slot], c.slotWeapon) << int(c.weapon);
    });
  }
}

TEST(Relay, DriverAndPassengerRecords) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  ASSERT_TRUE(a && b);
  // Tyre states are part of a relayed driver record only while tyre popping is on, so the tyre
  // checks below depend on it.
  ASSERT_TRUE(b->TirePopping());

  DriverSync d{};
  d.vehicle = 7;  // the pool holds no vehicle 7: stored and relayed all the same
  d.keys = 0x0008;
  // Each packed vector takes nine bytes. The relay must carry them unchanged, which is why the
  // check compares the raw bytes instead of unpacked components.
  PackUnitVector({1.0f, 0.0f, -0.5f}, d.roll);
  PackUnitVector({0.0f, 1.0f, 0.0f}, d.direction);
  d.position = {5, 6, 7};
  d.velocity = {0.1f, 0.2f, 0.3f};
  d.health = 50;
  d.armour = 100;
  d.weapon = 29;
  d.flagA = 9;
  d.tyres[2] = 1;
  d.trailer = 8;
  d.valueB = 0.75f;
  // The health is a float in the record and 16 bits in the relay. The fraction is dropped and the
  // low 16 bits are kept: -5.5 becomes -5, which is 0xFFFB, and 65537.9 becomes 65537, which is
  // 65536 + 1 and so arrives as 1. The value 1e12, too large for a 32-bit integer, arrives as
  // 0xFFFF.
  struct HealthCase {
    float health;
    int relayed;
  } healths[] = {{1000.0f, 1000}, {-5.5f, 0xFFFB}, {1e12f, 0xFFFF}, {65537.9f, 1}};
  for (const HealthCase& h : healths) {
    d.vehicleHealth = h.health;
    const auto ev = RelayOf(*a, *b, PACKET_DRIVER_SYNC, [&] { a->SendDriverSync(d); });
    ASSERT_TRUE(ev && ev->decoded) << (ev ? ev->ToString() : "nothing");
    EXPECT_EQ(ev->Int("vehicleHealth"), h.relayed) << h.health;
    EXPECT_EQ(ev->Int("vehicle"), 7);
    EXPECT_EQ(ev->Text("roll"), std::string(reinterpret_cast<const char*>(d.roll), 9));
    // The expected value is the float 0.2f widened to double; the double literal 0.2 is a
    // different number and would not compare equal.
    EXPECT_EQ(ev->Float("vy"), double(0.2f));
    // Health 50 / 7 is 7 and armour 100 gives 15, hence 0x7F.
    EXPECT_EQ(ev->Int("healthArmour"), 0x7F);
    // The record's 9 arrives as 1: the relay tells only whether the flag is set.
    EXPECT_EQ(ev->Int("flagA"), 1);
    EXPECT_EQ(ev->Int("flagB"), 0);
    EXPECT_EQ(ev->Int("tyre2"), 1);
    EXPECT_EQ(ev->Int("tyre0"), 0);
    EXPECT_EQ(ev->Int("valueA"), 0);
    EXPECT_EQ(ev->Float("valueB"), 0.75);
    EXPECT_EQ(ev->Int("trailer"), 8);
  }
  core.With([&](NetGame& g) {
    Player* p = core.PlayerAt(g, a->PlayerId());
    EXPECT_EQ(p->GetState(), kPlayerStateDriver);
    EXPECT_EQ(p->vehicle, 7);
  });

  PassengerSync ps{};
  ps.vehicle = 7;
  ps.seat = 2;
  ps.weapon = 43;
  // These keys reach the others as 0, yet the server must keep them whole, both in the stored
  // record and in lastKeys.
  ps.keys = 0x0104;
  ps.position = {5, 6, 8};
  const auto ev = RelayOf(*a, *b, PACKET_PASSENGER_SYNC, [&] { a->SendPassengerSync(ps); });
  ASSERT_TRUE(ev && ev->decoded);
  EXPECT_EQ(ev->Int("keys"), 0x0000);
  EXPECT_EQ(ev->Int("seat"), 2);
  EXPECT_EQ(ev->Int("weapon"), 43);
  core.With([&](NetGame& g) {
    Player* p = core.PlayerAt(g, a->PlayerId());
    const std::uint16_t storedKeys = p->passengerSync.keys;  // packed: read by value
    EXPECT_EQ(storedKeys, 0x0104);
    EXPECT_EQ(p->lastKeys, 0x0104);
    EXPECT_EQ(p->GetState(), kPlayerStatePassenger);
  });
}

TEST(Relay, NoTyreBitsWithoutTyrePopping) {
  LiveCore core([](NetGame&) {});
  // Must come before the joins: the bots' TirePopping, asserted below, shows the setting as it was
  // when they joined.
  core.With([](NetGame& g) { g.world.tirePopping = false; });
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(b->TirePopping());
  DriverSync d{};
  d.vehicle = 3;
  d.vehicleHealth = 1000.0f;
  // All four tyres are set, so their absence from the relay is due to the world's setting and not
  // to zero values.
  d.tyres[0] = d.tyres[1] = d.tyres[2] = d.tyres[3] = 1;
  d.valueA = 0xDEADBEEF;
  d.trailer = 0;
  const auto ev = RelayOf(*a, *b, PACKET_DRIVER_SYNC, [&] { a->SendDriverSync(d); });
  ASSERT_TRUE(ev && ev->decoded) << (ev ? ev->ToString() : "nothing");
  EXPECT_FALSE(ev->Has("tyre0"));
  // Correct values in the remaining fields show that the server and the bot agree on the shorter
  // layout; a disagreement would shift the bits that follow.
  EXPECT_EQ(ev->Int("valueA"), 0xDEADBEEF);
  EXPECT_EQ(ev->Int("trailer"), 0);
}

// One player sends many records; the others count what reaches them.
TEST(Relay, ThinnedByDistanceWorldAndSpectating) {
  LiveCore core;
  auto sender = core.Join("Sender");
  auto near = core.Join("Near");        // 100 units: every record
  auto mid = core.Join("Mid");          // 200 units: one in two
  auto far = core.Join("Far");          // 3000 units: one in 75
  auto elsewhere = core.Join("Other");  // beside it, another world: none
  auto watcher = core.Join("Watcher");  // 3000 units, spectating the sender: every record
  ASSERT_TRUE(sender && near && mid && far && elsewhere && watcher);
  // Positions go out reliably, since one lost here would leave a bot in the wrong distance band
  // for the whole run.
  SendReliably(*near, PACKET_ONFOOT_SYNC, OnFootAt(100, 0, 0));
  SendReliably(*mid, PACKET_ONFOOT_SYNC, OnFootAt(0, 200, 0));
  SendReliably(*far, PACKET_ONFOOT_SYNC, OnFootAt(0, 0, 3000));
  SendReliably(*elsewhere, PACKET_ONFOOT_SYNC, OnFootAt(1, 0, 0));
  SpectatorSync spec{};
  spec.position = {3000, 0, 0};
  SendReliably(*watcher, PACKET_SPECTATOR_SYNC, spec);
  std::vector<Bot*> all = {sender.get(), near.get(), mid.get(), far.get(), elsewhere.get(), watcher.get()};
  // The players must have been placed and the watcher be spectating before the core is changed and
  // checked below.
  PollAll(all, 300);
  const int senderId = sender->PlayerId();
  core.With([&](NetGame& g) {
    // The world and the spectate target are set directly in the core, under its lock, as no script
    // or record does it here.
    g.GetPlayerPool()->SetVirtualWorld(static_cast<std::uint8_t>(elsewhere->PlayerId()), 4);
    core.PlayerAt(g, watcher->PlayerId())->spectateTarget = senderId;
    EXPECT_EQ(core.PlayerAt(g, watcher->PlayerId())->GetState(), kPlayerStateSpectating);
  });
  // Drops what the joins and placements caused, so that only relays of the sender's numbered
  // records are counted.
  for (Bot* b : all) b->ClearEvents();

  // One record per server pass or slower, so that none replaces another.
  constexpr int kRecords = 900;
  for (int i = 0; i < kRecords; ++i) {
    OnFootSync r = OnFootAt(0, 0, 0);
    r.angle = static_cast<float>(i);
    sender->SendOnFootSync(r);
    // The server thread pauses 2 ms between passes, so 8 ms normally leaves room for at least one
    // pass per record.
    PollAll(all, 8);
  }
  PollAll(all, 500);
  // Leaves the events queued and counts only on-foot relays, so other traffic cannot distort the
  // shares.
  auto count = [](Bot& b) {
    int n = 0;
    for (const Event& e : b.Pending()) n += e.kind == Event::Kind::kMessage && e.messageId == PACKET_ONFOOT_SYNC;
    return n;
  };
  // Unreliable delivery loses some under load; the shares stay apart.
  const int relayed = count(*near);
  // In numbers, of 900 records: at least 495 for the near player and the watcher, between 180 and
  // 558 for the one at 200 units, where 450 is the ideal.
  EXPECT_GE(relayed, kRecords * 55 / 100);
  EXPECT_GE(count(*watcher), kRecords * 55 / 100);
  EXPECT_EQ(count(*elsewhere), 0);
  const int half = count(*mid);
  EXPECT_GT(half, kRecords * 20 / 100);
  EXPECT_LT(half, kRecords * 62 / 100);
  // 900 / 75 = 12. The bounds are wide because a single lost packet weighs much in so small a
  // count.
  const int seventyFifth = count(*far);  // about 12
  EXPECT_GE(seventyFifth, 1);
  EXPECT_LE(seventyFifth, 30);
}

// The first steps are tried on both sides of the bound, and the bound itself belongs to the
// farther band: 149.9 gives 1 and 150 gives 2. NaN and infinity must land in the last band, so
// that a broken distance means the fewest relays and not all of them.
TEST(Relay, SkipTableSteps) {
  struct Row {
    float d;
    int n;
  } rows[] = {{0.0f, 0},    {74.99f, 0},   {75.0f, 1},    {149.9f, 1},   {150.0f, 2},   {219.9f, 2},
              {220.0f, 15}, {250.0f, 20},  {300.0f, 25},  {400.0f, 30},  {500.0f, 35},  {750.0f, 40},
              {1000.0f, 45}, {1500.0f, 50}, {2000.0f, 75}, {NAN, 75},     {INFINITY, 75}};
  for (const Row& r : rows) EXPECT_EQ(NetGame::SyncSkipForDistance(r.d), r.n) << r.d;
}

// Aim records wait for the next main record and go only within 210 units;
// so do trailer records, which also need a trailer in the driver record.
TEST(Relay, AimAndTrailerGoNearWithTheNextMainRecord) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto near = core.Join("Near");  // 200 units
  auto away = core.Join("Away");  // 215 units: main records (one in two) but no aim
  ASSERT_TRUE(a && near && away);
  // The two distances lie on either side of the 210 units for aim records but both between 150 and
  // 220, so both players get one main record in two. What `away` misses is then due to the aim
  // limit and not to a thinner share.
  SendReliably(*near, PACKET_ONFOOT_SYNC, OnFootAt(200, 0, 0));
  SendReliably(*away, PACKET_ONFOOT_SYNC, OnFootAt(0, 215, 0));
  std::vector<Bot*> all = {a.get(), near.get(), away.get()};
  PollAll(all, 200);
  AimSync aim{};
  // Neighbouring bytes differ (1, 8, 15 and so on), so a shifted or swapped byte would show in the
  // comparison.
  for (std::size_t i = 0; i < sizeof aim.data; ++i) aim.data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The aim record goes alone, with no main record after it, so the server must hold it back
  // however long the bots wait.
  SendReliably(*a, PACKET_AIM_SYNC, aim);
  PollAll(all, kQuiet);
  EXPECT_TRUE(near->Pending().empty() || std::none_of(near->Pending().begin(), near->Pending().end(), [](const Event& e) {
    return e.kind == Event::Kind::kMessage && e.messageId == PACKET_AIM_SYNC;
  }));
  // The order inside matters: the aim record has to be stored before the main record that takes it
  // along. Both are repeated until one pair gets through.
  const auto ev = SendUntilRelayed(*a, *near, PACKET_AIM_SYNC, [&] {
    a->SendAimSync(aim);
    a->SendOnFootSync(OnFootAt(0, 0, 0));
  });
  ASSERT_TRUE(ev && ev->decoded);
  EXPECT_EQ(ev->Text("aim"), std::string(reinterpret_cast<const char*>(aim.data), sizeof aim.data));
  // Twenty more main records give `away` a fair chance at its share, so that finding no aim there
  // means something: the check after it proves that main records did arrive.
  for (int i = 0; i < 20; ++i) {
    a->SendOnFootSync(OnFootAt(0, 0, 0));
    PollAll(all, 10);
  }
  PollAll(all, 200);
  EXPECT_EQ(Collect(*away, PACKET_AIM_SYNC, 0).size(), 0u);
  EXPECT_GT(Collect(*away, PACKET_ONFOOT_SYNC, 0).size(), 0u);

  // A trailer record with no trailer in the driver record is ignored.
  TrailerSync t{};
  t.position = {3, 3, 3};
  t.velocity = {1, 0, 0};
  DriverSync d{};
  d.vehicle = 1;
  d.vehicleHealth = 900.0f;
  // The first driver record puts Alpha in vehicle 1 without a trailer; the second, sent after the
  // trailer record, is the one that would carry it along had it been stored.
  SendReliably(*a, PACKET_DRIVER_SYNC, d);
  PollAll(all, 50);
  SendReliably(*a, PACKET_TRAILER_SYNC, t);
  PollAll(all, 50);
  SendReliably(*a, PACKET_DRIVER_SYNC, d);
  PollAll(all, kQuiet);
  EXPECT_EQ(Collect(*near, PACKET_TRAILER_SYNC, 0).size(), 0u);

  d.trailer = 2;
  // The server must know of trailer 2 before a trailer record arrives, so the driver record naming
  // it goes first and reliably.
  SendReliably(*a, PACKET_DRIVER_SYNC, d);
  const auto tr = SendUntilRelayed(*a, *near, PACKET_TRAILER_SYNC, [&] {
    a->SendTrailerSync(t);
    a->SendDriverSync(d);
  });
  ASSERT_TRUE(tr && tr->decoded);
  EXPECT_EQ(tr->Float("x"), 3.0);
  EXPECT_EQ(tr->Float("vx"), 1.0);
  PollAll(all, 200);
  EXPECT_EQ(Collect(*away, PACKET_TRAILER_SYNC, 0).size(), 0u);
}

// A spectating player is not active: its records, aim included, go nowhere.
TEST(Relay, SpectatorIsAnnouncedAndNotRelayed) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto b = core.Join("Bravo");
  ASSERT_TRUE(a && b);
  SpectatorSync s{};
  s.position = {1, 2, 3};
  s.keys = 4;
  // Sent reliably, because the announcement follows from the change of state that this one record
  // causes.
  SendReliably(*a, PACKET_SPECTATOR_SYNC, s);
  const auto dd = b->WaitRpc(RPC_PlayerSpectating, kWait);
  ASSERT_TRUE(dd && dd->decoded);
  EXPECT_EQ(dd->Int("playerId"), a->PlayerId());
  // A second record in the same state: it must neither be relayed nor announce the player again.
  // The aim record could only leave with a relay of its own sender, and there is none.
  a->SendSpectatorSync(s);
  a->SendAimSync(AimSync{});
  std::vector<Bot*> all = {a.get(), b.get()};
  PollAll(all, kQuiet);
  EXPECT_TRUE(b->NothingWithin([](const Event& e) { return e.kind == Event::Kind::kMessage; }, 0));
  EXPECT_TRUE(b->NoRpcWithin(RPC_PlayerSpectating, 0));  // announced once
  EXPECT_TRUE(a->NoRpcWithin(RPC_PlayerSpectating, 0));  // never to itself
  core.With([&](NetGame& g) {
    Player* p = core.PlayerAt(g, a->PlayerId());
    EXPECT_EQ(p->GetState(), kPlayerStateSpectating);
    EXPECT_EQ(p->position.z, 3.0f);
  });
}

TEST(Relay, StatsAndWeaponsUpdates) {
  LiveCore core;
  auto a = core.Join("Alpha");
  ASSERT_TRUE(a);
  OnFootSync r = OnFootAt(0, 0, 0);
  // Makes 24 the current weapon, which belongs to slot 2; the last part of the test depends on it.
  r.weapon = 24;
  SendReliably(*a, PACKET_ONFOOT_SYNC, r);
  a->SendStats(-1234, 77);
  std::vector<Bot::WeaponEntry> entries;
  // Gives each of the 13 slots its own values, so that a mix-up shows: slot 2 gets weapon 32 with
  // 20 rounds, slot 12 weapon 42 with 120. The entry for slot 13 lies past the end of the arrays
  // and must not be stored.
  for (std::uint8_t slot = 0; slot < 13; ++slot) entries.push_back({slot, std::uint8_t(slot + 30), std::uint16_t(slot * 10)});
  entries.push_back({13, 99, 999});  // skipped
  a->SendWeapons(entries);
  a->Poll(200);
  core.With([&](NetGame& g) {
    PlayerPool* pool = g.GetPlayerPool();
    const auto id = static_cast<std::uint8_t>(a->PlayerId());
    EXPECT_EQ(pool->GetMoney(id), -1234);
    EXPECT_EQ(pool->GetAmmo(id), 77);
    Player* p = pool->GetAt(id);
    for (int slot = 0; slot < 13; ++slot) {
      EXPECT_EQ(p->weapon[slot], slot + 30);
      EXPECT_EQ(p->weaponAmmo[slot], slot * 10);
    }
  });
  // The current weapon's slot takes the reported ammunition: slot 2 now
  // holds weapon 32, so set it back to 24 first.
  core.With([&](NetGame& g) { core.PlayerAt(g, a->PlayerId())->weapon[2] = 24; });
  // The slot held 20 rounds from the weapons update, so 300 can only come from this message. It is
  // also more than one byte can hold.
  a->SendStats(5, 300);
  a->Poll(200);
  core.With([&](NetGame& g) { EXPECT_EQ(core.PlayerAt(g, a->PlayerId())->weaponAmmo[2], 300); });
}

TEST(Relay, NearbyRpcReachesTheSameWorldWithinRadius) {
  LiveCore core;
  auto a = core.Join("Alpha");
  auto near = core.Join("Near");
  auto far = core.Join("Far");
  auto other = core.Join("Other");
  ASSERT_TRUE(a && near && far && other);
  // `near` stands exactly on the radius and must still be reached; `far` is half a unit beyond it.
  // `other` is closest of all, so only its world, changed below, can keep the call from it.
  SendReliably(*a, PACKET_ONFOOT_SYNC, OnFootAt(0, 0, 0));
  SendReliably(*near, PACKET_ONFOOT_SYNC, OnFootAt(0, 200, 0));
  SendReliably(*far, PACKET_ONFOOT_SYNC, OnFootAt(0, 200.5f, 0));
  SendReliably(*other, PACKET_ONFOOT_SYNC, OnFootAt(0, 1, 0));
  std::vector<Bot*> all = {a.get(), near.get(), far.get(), other.get()};
  PollAll(all, 200);
  core.With([&](NetGame& g) { g.GetPlayerPool()->SetVirtualWorld(static_cast<std::uint8_t>(other->PlayerId()), 2); });
  // Unreliable: sent again until both have one.
  bool self = false, seen = false;
  for (int i = 0; i < 50 && !(self && seen); ++i) {
    core.With([&](NetGame& g) {
      BitStream bs;
      bs.PutInt8(static_cast<std::uint8_t>(a->PlayerId()));
      // The player id names whose position and world count, and that player receives the call too.
      g.BroadcastDistanceRPC(RPC_ClearAnimations, bs, UNRELIABLE, static_cast<std::uint8_t>(a->PlayerId()), 200.0f);
    });
    // Once a bot has its call the wait is skipped, so a later round without an arrival cannot undo
    // the result.
    self = self || a->WaitRpc(RPC_ClearAnimations, 50);
    seen = seen || near->WaitRpc(RPC_ClearAnimations, 50);
  }
  EXPECT_TRUE(self);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(far->NoRpcWithin(RPC_ClearAnimations, kQuiet));
  EXPECT_TRUE(other->NoRpcWithin(RPC_ClearAnimations, 0));
}

}  // namespace
}  // namespace sync_test

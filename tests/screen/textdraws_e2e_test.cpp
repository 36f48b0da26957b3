// Text draws as scripts and players meet them.
#include <gtest/gtest.h>

#include "game/messages.h"
#include "tests/screen/e2e.h"

using namespace screentest;
using vurk::bot::TextDrawRpc;

namespace {

// Records a mismatch without stopping the test, as a function that returns a value cannot use the
// ASSERT macros.
TextDrawRpc Shown(const vurk::bot::Event& ev) {
  TextDrawRpc t;
  EXPECT_EQ(ev.rpc, RPC_ShowTextDraw);
  EXPECT_TRUE(vurk::bot::DecodeTextDraw(ev.raw.data(), ev.bitCount, t)) << "ea does not have the text draw layout";
  return t;
}

std::uint8_t Hidden(const vurk::bot::Event& ev) {
  // Starts at an id that no caller expects, so a failed decode cannot pass for text draw 0.
  std::uint8_t id = 255;
  EXPECT_EQ(ev.rpc, RPC_HideTextDraw);
  EXPECT_TRUE(vurk::bot::DecodeTextDrawId(ev.raw.data(), ev.bitCount, id));
  return id;
}

// Every style setter refuses an id past the table, a free slot and the
// wrong argument count.
std::vector<Expect> SetterRefusals() {
  // Lists the arguments that follow the text draw id; the loop below puts the id in front.
  const std::pair<const char*, std::vector<Arg>> setters[] = {
      {"TextDrawLetterSize", {F(1), F(1)}}, {"TextDrawTextSize", {F(1), F(1)}},
      {"TextDrawAlignment", {I(1)}},        {"TextDrawColor", {I(1)}},
      {"TextDrawUseBox", {I(1)}},           {"TextDrawBoxColor", {I(1)}},
      {"TextDrawSetShadow", {I(1)}},        {"TextDrawSetOutline", {I(1)}},
      {"TextDrawBackgroundColor", {I(1)}},  {"TextDrawFont", {I(1)}},
      {"TextDrawSetProportional", {I(1)}},
  };
  // Each of the 11 setters yields five refusals, four for bad ids and one for the argument count,
  // 55 in all.
  std::vector<Expect> out;
  for (const auto& [name, rest] : setters) {
    // 96 is the first id past the table and 90 lies inside it but is unused, which holds only
    // while the script has created few text draws. The low byte of -1 is 255, also past the table.
    for (const auto& [suffix, id] : {std::pair{"96", 96}, {"255", 255}, {"free", 90}, {"neg", -1}}) {
      std::vector<Arg> args{I(id)};
      args.insert(args.end(), rest.begin(), rest.end());
      out.push_back({std::string("@") + name + "_" + suffix, name, args, 0});
    }
    // Text draw 0 exists by then, so the missing argument is the only reason left to refuse.
    out.push_back({std::string("@") + name + "_count", name, {I(0)}, 0});
  }
  return out;
}

TEST(TextDrawNatives, CreateStyleShowHideAndDestroy) {
  const std::string odd = "~r~Score: %d %s\t~n~\x7F\xFF end";
  // Ids are handed out in order, and the call with too few arguments takes no slot, so @tbad gets
  // 4. Several arguments exceed a byte to show that only the low one counts: alignment 256 + 2 is
  // 2, shadow 0x105 is 5, and id 256 + 3 reaches text draw 3.
  const std::vector<Expect> init = {
      {"@t0", "TextDrawCreate", {F(10), F(20), S("Hello")}, 0},
      {"@t1", "TextDrawCreate", {F(320), F(240.5f), S(std::string(300, 'x'))}, 1},
      {"@t2", "TextDrawCreate", {F(-5), F(1e6f), S(odd)}, 2},
      {"@t3", "TextDrawCreate", {F(0), F(0), S("")}, 3},
      {"@tcount", "TextDrawCreate", {F(0), F(0)}, 0},
      {"@tbad", "TextDrawCreate", {F(0), F(0), I(-4)}, 4},  // no string there: an empty text
      {"@ls", "TextDrawLetterSize", {R("@t0"), F(0.5f), F(2.0f)}, 1},
      {"@ts", "TextDrawTextSize", {R("@t0"), F(640), F(480)}, 1},
      {"@al", "TextDrawAlignment", {R("@t0"), I(256 + 2)}, 1},
      {"@col", "TextDrawColor", {R("@t0"), I(0x11223344)}, 1},
      {"@box", "TextDrawUseBox", {R("@t0"), I(1)}, 1},
      {"@boxc", "TextDrawBoxColor", {R("@t0"), I(0xAABBCCDD)}, 1},
      {"@sh", "TextDrawSetShadow", {R("@t0"), I(0x105)}, 1},
      {"@ol", "TextDrawSetOutline", {R("@t0"), I(3)}, 1},
      {"@bg", "TextDrawBackgroundColor", {R("@t0"), I(0x000000FF)}, 1},
      {"@font", "TextDrawFont", {R("@t0"), I(2)}, 1},
      {"@prop", "TextDrawSetProportional", {R("@t0"), I(256)}, 1},
      {"@box3", "TextDrawUseBox", {R("@t3"), I(256)}, 1},
      {"@col3", "TextDrawColor", {I(256 + 3), I(0x01020304)}, 1},
  };
  std::vector<Expect> refusals = SetterRefusals();
  // From player 0, with player 1 present.
  const std::vector<Expect> show = {
      {"@sp", "TextDrawShowForPlayer", {P(0), R("@t0")}, 1},
      {"@sp96", "TextDrawShowForPlayer", {P(0), I(96)}, 0},
      {"@spfree", "TextDrawShowForPlayer", {P(0), I(90)}, 0},
      {"@spnobody", "TextDrawShowForPlayer", {I(150), R("@t0")}, 0},
      {"@sp200", "TextDrawShowForPlayer", {I(200), R("@t0")}, 0},
      {"@sp257", "TextDrawShowForPlayer", {I(257), R("@t3")}, 1},
      {"@spcount", "TextDrawShowForPlayer", {P(0)}, 0},
      {"@sa", "TextDrawShowForAll", {R("@t1")}, 1},
      {"@sa2", "TextDrawShowForAll", {R("@t2")}, 1},
      {"@sabad", "TextDrawShowForAll", {I(96)}, 0},
      {"@hp", "TextDrawHideForPlayer", {P(0), R("@t0")}, 1},
      {"@hpbad", "TextDrawHideForPlayer", {P(0), I(96)}, 0},
      {"@hpnobody", "TextDrawHideForPlayer", {I(150), R("@t0")}, 0},
      {"@ha", "TextDrawHideForAll", {R("@t1")}, 1},
      {"@habad", "TextDrawHideForAll", {I(255)}, 0},
      {"@d", "TextDrawDestroy", {R("@t2")}, 1},
      {"@d2", "TextDrawDestroy", {R("@t2")}, 0},
      {"@dbad", "TextDrawDestroy", {I(96)}, 0},
      {"@sagone", "TextDrawShowForAll", {R("@t2")}, 0},
      {"@fill", "TextDrawCreate", {F(1), F(1), S("f")}, 95, 92},
      {"@full", "TextDrawCreate", {F(1), F(1), S("f")}, 255},
      {"@colfull", "TextDrawColor", {I(96), I(1)}, 0},
  };

  ScriptBuilder gm;
  gm.Init(Steps(init)).Command('a', Steps(show)).Command('r', Steps(refusals));
  ScreenServer s;
  ASSERT_TRUE(s.Start(gm));
  // Waits for the last init step, so every text draw is created and styled before a player joins.
  ASSERT_TRUE(s.WaitTag("@col3"));
  vurk::bot::Bot& first = s.Join("First");
  vurk::bot::Bot& second = s.Join("Second");
  // The script addresses players by number, so the join order has to give these ids.
  ASSERT_EQ(first.PlayerId(), 0);
  ASSERT_EQ(second.PlayerId(), 1);
  // Refusals run first: id 90 is still free, and a refused setter that changed text draw 0 after
  // all would show up in the styled checks below.
  s.Run(first, 'r', refusals.back().tag);
  s.Run(first, 'a', "@colfull");

  // Player 0 is shown 0, 1 and 2, then has 0 and 1 hidden. The sixth RPC, hiding 2, comes from
  // TextDrawDestroy, which tells everybody.
  const auto a = ScreenRpcs(first, 6);
  ASSERT_EQ(RpcIds(a), (std::vector<std::string>{RPC_ShowTextDraw, RPC_ShowTextDraw, RPC_ShowTextDraw, RPC_HideTextDraw,
                                                 RPC_HideTextDraw, RPC_HideTextDraw}));
  const TextDrawRpc styled = Shown(a[0]);
  EXPECT_EQ(styled.id, 0);
  EXPECT_EQ(styled.text, "Hello");
  EXPECT_EQ(styled.letterWidth, 0.5f);
  EXPECT_EQ(styled.letterHeight, 2.0f);
  EXPECT_EQ(styled.textSizeX, 640.0f);
  EXPECT_EQ(styled.textSizeY, 480.0f);
  EXPECT_EQ(styled.letterColor, 0x11223344u);
  EXPECT_EQ(styled.boxColor, 0xAABBCCDDu);
  EXPECT_EQ(styled.backgroundColor, 0x000000FFu);
  EXPECT_EQ(styled.flags, 0x09);  // box and centred; proportional cleared by 256's low byte
  EXPECT_EQ(styled.shadow, 5);
  EXPECT_EQ(styled.outline, 3);
  EXPECT_EQ(styled.font, 2);
  EXPECT_EQ(styled.x, 10.0f);
  EXPECT_EQ(styled.y, 20.0f);

  // Never styled, so apart from its text and position it carries the creation defaults. Its 300
  // characters are cut to 255, leaving the last byte of the field as terminator.
  const TextDrawRpc cut = Shown(a[1]);
  EXPECT_EQ(cut.id, 1);
  EXPECT_EQ(cut.text, std::string(255, 'x'));
  EXPECT_EQ(cut.buffer[255], 0);
  EXPECT_EQ(cut.letterWidth, 0.48f);
  EXPECT_EQ(cut.letterHeight, 1.12f);
  EXPECT_EQ(cut.letterColor, 0xE1E1E1FFu);
  EXPECT_EQ(cut.boxColor, 0x80808080u);
  EXPECT_EQ(cut.flags, 0x10);
  EXPECT_EQ(cut.shadow, 2);
  EXPECT_EQ(cut.font, 1);
  EXPECT_EQ(cut.y, 240.5f);

  const TextDrawRpc oddOne = Shown(a[2]);
  EXPECT_EQ(oddOne.text, odd);
  EXPECT_EQ(oddOne.y, 1e6f);
  EXPECT_EQ(Hidden(a[3]), 0);
  EXPECT_EQ(Hidden(a[4]), 1);
  EXPECT_EQ(Hidden(a[5]), 2);

  // Player 1 never hears of text draw 0, which was shown and hidden for player 0 alone. What
  // arrives is show 3, 1 and 2, then hide 1 and 2.
  const auto b = ScreenRpcs(second, 5);
  ASSERT_EQ(RpcIds(b), (std::vector<std::string>{RPC_ShowTextDraw, RPC_ShowTextDraw, RPC_ShowTextDraw, RPC_HideTextDraw,
                                                 RPC_HideTextDraw}));
  const TextDrawRpc empty = Shown(b[0]);
  EXPECT_EQ(empty.id, 3);
  EXPECT_EQ(empty.text, "");
  // The whole field must be zero, not just its first byte, so no leftover memory reaches the
  // client.
  EXPECT_EQ(empty.buffer, (std::array<std::uint8_t, 256>{}));
  EXPECT_EQ(empty.letterColor, 0x01020304u);
  // The box stays off, since TextDrawUseBox got 256, whose low byte is 0.
  EXPECT_EQ(empty.flags, 0x10);
  EXPECT_EQ(Shown(b[1]).id, 1);
  EXPECT_EQ(Hidden(b[4]), 2);

  // The RPCs above prove what players saw; these compare what each native returned to the script.
  s.Check(init);
  s.Check(refusals);
  s.Check(show);
}

}  // namespace

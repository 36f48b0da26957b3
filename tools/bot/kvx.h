// The client side of the anti-cheat exchange: the server's "bd" (begin) is
// answered with a hello "el", its challenge "ej" with a key "ek". A test
// answers, stays silent or answers late by choosing when to call these.
#pragma once

#include <cstdint>

#include "tools/bot/bot.h"

namespace vurk::bot {

void RegisterKvxDecoders();

void SendKvxHello(Bot& bot);
void SendKvxAnswer(Bot& bot, std::int32_t key);  // 32 bits, little-endian

// Wait for "bd" (or "ej") and answer it at once; false when it did not come.
bool AnswerKvxHello(Bot& bot, unsigned timeoutMs);
bool AnswerKvxChallenge(Bot& bot, std::int32_t key, unsigned timeoutMs);

}  // namespace vurk::bot

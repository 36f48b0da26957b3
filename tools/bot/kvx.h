// The client side of the anti-cheat exchange: the server's RPC_KvxBegin is
// answered with a hello RPC_KvxHello, its challenge RPC_KvxChallenge with a
// key RPC_KvxAnswer. A test answers, stays silent or answers late by choosing
// when to call these.
#pragma once

#include <cstdint>

#include "tools/bot/bot.h"

namespace vurk::bot {

void RegisterKvxDecoders();

void SendKvxHello(Bot& bot);
void SendKvxAnswer(Bot& bot, std::int32_t key);  // 32 bits, little-endian

// Wait for RPC_KvxBegin (or RPC_KvxChallenge) and answer it at once; false when it did not come.
bool AnswerKvxHello(Bot& bot, unsigned timeoutMs);
bool AnswerKvxChallenge(Bot& bot, std::int32_t key, unsigned timeoutMs);

}  // namespace vurk::bot

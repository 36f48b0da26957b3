/*
 * Turns what a ClientPeer receives into Event records in one queue, and writes a player's outgoing
 * messages as bit streams. RPCs enter through OnRpc and plain messages through Poll; both are
 * decoded where a decoder exists and end in Push. The waiting functions search the queue first and
 * Poll between searches, removing only the event they return, so others stay for later waits.
 * Periodic synchronisation is sent from within Poll as well, so it stops whenever nobody polls or
 * waits.
 */
#include "tools/bot/bot.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "game/messages.h"
#include "tools/bot/decoders.h"

namespace vurk::bot {

using Clock = std::chrono::steady_clock;

// Returns the first field of that name. The pointer is into `fields`, so adding another field may
// invalidate it.
const Field* Event::Get(const std::string& name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The fallback covers a missing field and NaN only: a text field reads as 0, its untouched `i`.
// Fractions are cut toward zero, so 2.9 gives 2.
std::int64_t Event::Int(const std::string& name, std::int64_t fallback) const {
  const Field* f = Get(name);
  if (!f) return fallback;
  if (f->kind != Field::kFloat) return f->i;
  // A server may send any bits as a float: NaN reads as the fallback, and
  // values past the integer range as its nearest end.
  if (std::isnan(f->f)) return fallback;
  // As a double this constant rounds up to 2^63, the first value that no longer fits, hence >= and
  // not >. Casting such a value would be undefined.
  if (f->f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (f->f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f->f);
}

double Event::Float(const std::string& name, double fallback) const {
  const Field* f = Get(name);
  if (!f) return fallback;
  return f->kind == Field::kFloat ? f->f : static_cast<double>(f->i);
}

// A number field gives "" just as a missing one does; Has or Get tells them apart.
std::string Event::Text(const std::string& name) const {
  const Field* f = Get(name);
  return f ? f->s : std::string();
}

void Event::AddInt(const std::string& name, std::int64_t v) {
  Field f;
  f.name = name;
  f.kind = Field::kInt;
  f.i = v;
  fields.push_back(std::move(f));
}

void Event::AddFloat(const std::string& name, double v) {
  Field f;
  f.name = name;
  f.kind = Field::kFloat;
  f.f = v;
  fields.push_back(std::move(f));
}

void Event::AddText(const std::string& name, std::string v) {
  Field f;
  f.name = name;
  f.kind = Field::kText;
  f.s = std::move(v);
  fields.push_back(std::move(f));
}

namespace {

// Escapes quotes, backslashes and bytes outside printable ASCII, so an event stays on one line: a
// newline becomes \x0A. The loop variable is unsigned so that bytes from 0x80 up print as two
// digits.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);
    out += b;
  }
  return out;
}

}  // namespace

std::string Event::ToString() const {
  std::string out;
  switch (kind) {
    case Kind::kRpc:
      out = "rpc " + rpc;
      break;
    case Kind::kMessage:
      out = "message " + std::to_string(messageId);
      break;
    case Kind::kConnection: {
      const char* name = ConnectionEventName(messageId);
      // The temporary string behind c_str() lives until the end of this statement, by which time
      // `out` holds its own copy.
      out = std::string("connection ") + (name[0] ? name : std::to_string(messageId).c_str());
      break;
    }
  }
  for (const Field& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    switch (f.kind) {
      case Field::kInt: out += std::to_string(f.i); break;
      case Field::kFloat: {
        char num[64];
        std::snprintf(num, sizeof num, "%g", f.f);
        out += num;
        break;
      }
      case Field::kText: out += Quote(f.s); break;
    }
  }
  // Raw bytes are shown only for payloads no decoder accepted.
  if (!decoded && !raw.empty()) out += " raw=" + Hex(raw);
  return out;
}

const char* ConnectionEventName(std::uint8_t id) {
  switch (id) {
    case ID_CONNECTION_ACCEPTED: return "accepted";
    case ID_CONNECTION_FAILED: return "failed";
    case ID_REFUSED_PASSWORD: return "refused-password";
    case ID_DISCONNECTION_NOTIFICATION: return "disconnected";
    case ID_CONNECTION_LOST: return "lost";
    case ID_REFUSED_BANNED: return "refused-banned";
    case ID_REFUSED_FULL: return "refused-full";
    case ID_REFUSED_VERSION: return "refused-version";
    default: return "";
  }
}

// 26 * 26 = 676 identifiers share OnRpc. One with a capital or a digit gets no handler here.
Bot::Bot() : peer_(std::make_unique<ClientPeer>()) {
  RegisterAllDecoders();
  // Every two-letter identifier, so that RPCs no decoder knows yet still
  // show up with their raw bytes.
  char id[3] = {0, 0, 0};
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      id[0] = a;
      id[1] = b;
      const std::string name(id);
      // `name` is captured by value because the `id` buffer is overwritten on the next round.
      // `this` is captured too, so the Bot must stay at one address, which the deleted copy
      // operations ensure.
      peer_->RegisterRpc(id, [this, name](RpcParams* p) { OnRpc(name, p); });
    }
  }
}

Bot::~Bot() = default;

bool Bot::Connect(const std::string& host, std::uint16_t port, const char* password, unsigned timeoutMs,
                  const char* localAddress) {
  if (!peer_->Connect(host.c_str(), port, password, timeoutMs, localAddress)) return false;
  // Waits half a second longer than the time given to the peer: 5500 ms for 5000.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs + 500);
  while (Clock::now() < end) {
    Poll(10);
    // The oldest connection event in the queue decides, so one left from an earlier session must
    // be consumed or cleared before connecting again. Other events are passed over and stay.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->kind != Event::Kind::kConnection) continue;
      const std::uint8_t id = it->messageId;
      if (id == ID_CONNECTION_ACCEPTED) {
        events_.erase(it);
        return true;
      }
      return false;  // a refusal or failure stays queued for the caller
    }
  }
  return false;
}

void Bot::Disconnect() { peer_->Disconnect(100); }
void Bot::Drop() { peer_->Drop(); }
bool Bot::IsConnected() const { return peer_->IsConnected(); }
int Bot::KitIndex() const { return peer_->GetPlayerIndex(); }

void Bot::Join(const std::string& name, std::int32_t version, std::uint8_t worldKind) {
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(version));
  bs.PutInt8(worldKind);
  bs.PutInt8(static_cast<std::uint8_t>(name.size()));
  bs.PutBytes(name.data(), name.size());
  SendRpc(RPC_Join, bs);
}

// Either answer ends the wait, so a returned event does not mean admitted: the caller has to look
// at its `rpc`.
std::optional<Event> Bot::JoinAndWait(const std::string& name, std::int32_t version, std::uint8_t worldKind,
                                      unsigned timeoutMs) {
  Join(name, version, worldKind);
  return WaitFor(
      [](const Event& e) { return e.kind == Event::Kind::kRpc && (e.rpc == RPC_InitGame || e.rpc == RPC_JoinRefused); },
      timeoutMs);
}

void Bot::OnRpc(const std::string& id, RpcParams* params) {
  Event ev;
  ev.kind = Event::Kind::kRpc;
  ev.rpc = id;
  ev.bitCount = params->bitCount;
  // Bits round up to whole bytes: 13 bits copy (13 + 7) / 8 = 2 bytes.
  if (params->input) ev.raw.assign(params->input, params->input + (params->bitCount + 7) / 8);
  if (RpcDecoder decoder = FindRpcDecoder(id)) {
    BitStream bs = params->input ? BitStream(params->input, params->bitCount) : BitStream();
    // When the decoder returns false, fields it had already added stay in the event; `decoded` is
    // what says whether to rely on them.
    ev.decoded = decoder(bs, ev);
  }
  // Done before Push, so a listener handling this event already sees the new player id. A missing
  // tirePopping field counts as on.
  if (ev.rpc == RPC_InitGame && ev.decoded) {
    playerId_ = static_cast<int>(ev.Int("playerId", -1));
    tirePopping_ = ev.Int("tirePopping", 1) != 0;
  }
  Push(std::move(ev));
}

// The listener runs before the event is queued, so it won't find it in Pending(). The move has to
// come last, as it empties `ev`.
void Bot::Push(Event ev) {
  ev.when = Clock::now();
  if (listener_) listener_(ev);
  events_.push_back(std::move(ev));
}

// Makes at least one pass even with 0 ms, and checks the time only after the peer's queue is
// drained, so a busy peer can hold it past `ms`.
void Bot::Poll(unsigned ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    SendDueSync();
    while (Packet* p = peer_->Receive()) {
      Event ev;
      const std::uint8_t id = p->length ? p->data[0] : 0;
      // Identifiers below ID_FIRST_USER_MESSAGE belong to the kit, except the time stamp, which
      // stands in front of a game message. An empty packet reads as identifier 0.
      ev.kind = id < ID_FIRST_USER_MESSAGE && id != ID_TIMESTAMP ? Event::Kind::kConnection : Event::Kind::kMessage;
      ev.messageId = id;
      ev.raw.assign(p->data, p->data + p->length);
      ev.bitCount = p->length * 8;
      // The bytes were copied to ev.raw above; nothing after this may touch `p`.
      peer_->DeallocatePacket(p);
      if (ev.kind == Event::Kind::kMessage) {
        // A time stamp is one marker byte and a 32-bit time, so the real identifier sits at offset
        // 5. A packet that ends before it keeps ID_TIMESTAMP and stays undecoded.
        const std::size_t at = id == ID_TIMESTAMP ? 5 : 0;
        if (at < ev.raw.size()) {
          ev.messageId = ev.raw[at];
          if (MessageDecoder decoder = FindMessageDecoder(ev.messageId)) {
            // Decoders receive only the stream and the event, so this bot's tyre setting reaches
            // them through this variable. It is set before each call because another bot may have
            // changed it.
            tDecodingTirePopping = tirePopping_;
            // The decoder starts after the identifier. In a stamped packet of 20 bytes that leaves
            // 20 - 5 - 1 = 14 bytes, or 112 bits.
            BitStream bs(ev.raw.data() + at + 1, static_cast<std::uint32_t>((ev.raw.size() - at - 1) * 8));
            ev.decoded = decoder(bs, ev);
          }
        }
      }
      Push(std::move(ev));
    }
    if (Clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The queue is searched before the clock is read, so a time-out of 0 still finds an event already
// queued, and whatever the last Poll brought in is looked at before giving up.
std::optional<Event> Bot::WaitFor(const Predicate& match, unsigned timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (match(*it)) {
        // Moved out before the erase, which destroys the queue's element.
        Event ev = std::move(*it);
        events_.erase(it);
        return ev;
      }
    }
    if (Clock::now() >= end) return std::nullopt;
    Poll(5);
  }
}

std::optional<Event> Bot::WaitRpc(const std::string& rpc, unsigned timeoutMs, const Predicate& also) {
  return WaitFor(
      [&](const Event& e) { return e.kind == Event::Kind::kRpc && e.rpc == rpc && (!also || also(e)); }, timeoutMs);
}

// Matches kit connection events as well as plain messages; only RPCs are left out.
std::optional<Event> Bot::WaitMessage(std::uint8_t id, unsigned timeoutMs) {
  return WaitFor([id](const Event& e) { return e.kind != Event::Kind::kRpc && e.messageId == id; }, timeoutMs);
}

std::optional<Event> Bot::WaitClientMessage(const std::string& text, unsigned timeoutMs) {
  return WaitRpc(RPC_ClientMessage, timeoutMs, [&](const Event& e) { return e.Text("text") == text; });
}

// Events already in the queue count, so an old match gives false at once. Consume or clear those
// first to test only what comes next.
bool Bot::NothingWithin(const Predicate& match, unsigned timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (const Event& e : events_) {
      if (match(e)) return false;
    }
    if (Clock::now() >= end) return true;
    Poll(5);
  }
}

bool Bot::NoRpcWithin(const std::string& rpc, unsigned timeoutMs) {
  return NothingWithin([&](const Event& e) { return e.kind == Event::Kind::kRpc && e.rpc == rpc; }, timeoutMs);
}

void Bot::SendRpc(const char* rpc, const BitStream& bs) { peer_->SendRpc(rpc, bs, HIGH_PRIORITY, RELIABLE, 0); }

void Bot::SendMessage(const BitStream& bs, PacketReliability reliability) {
  peer_->SendStream(bs, HIGH_PRIORITY, reliability, 0);
}

namespace {

// The length field is one byte, and the mask keeps the bytes sent in step with it: a text of 300
// characters goes out as length 44 with its first 44 bytes.
BitStream CountedText(const std::string& text) {
  BitStream bs;
  bs.PutInt8(static_cast<std::uint8_t>(text.size()));
  bs.PutBytes(text.data(), text.size() & 0xFF);
  return bs;
}

}  // namespace

void Bot::SendChat(const std::string& text) { SendRpc(RPC_Chat, CountedText(text)); }

void Bot::SendPrivateMessage(std::uint8_t to, const std::string& text) {
  BitStream bs;
  bs.PutInt8(to);
  bs.PutInt8(static_cast<std::uint8_t>(text.size()));
  bs.PutBytes(text.data(), text.size() & 0xFF);
  SendRpc(RPC_PrivateMessage, bs);
}

void Bot::SendTeamMessage(const std::string& text) { SendRpc(RPC_TeamMessage, CountedText(text)); }

// The length is 32 bits here, unlike chat, so long commands go out whole.
void Bot::SendCommand(const std::string& text) {
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(text.size()));
  bs.PutBytes(text.data(), text.size());
  SendRpc(RPC_CommandText, bs);
}

void Bot::RequestClass(std::int32_t classIndex) {
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(classIndex));
  SendRpc(RPC_RequestClass, bs);
}

void Bot::RequestSpawn() { SendRpc(RPC_RequestSpawn, BitStream()); }
void Bot::Spawn() { SendRpc(RPC_Spawn, BitStream()); }

void Bot::Death(std::uint8_t reason, std::uint8_t killer) {
  BitStream bs;
  bs.PutInt8(reason);
  bs.PutInt8(killer);
  SendRpc(RPC_Death, bs);
}

void Bot::RequestScores() { SendRpc(RPC_ScoresAndPings, BitStream()); }
void Bot::RequestNetworkStats() { SendRpc(RPC_NetworkStats, BitStream()); }

// Travels as a plain message, not an RPC, so its identifier is the first byte of the payload.
void Bot::SendRcon(const std::string& text) {
  BitStream bs;
  bs.PutInt8(PACKET_RCON_COMMAND);
  bs.PutInt32(static_cast<std::uint32_t>(text.size()));
  bs.PutBytes(text.data(), text.size());
  SendMessage(bs, RELIABLE);
}

// The record is sent as it lies in memory, so the struct's layout is the wire format: a changed,
// reordered or padded member changes the message. The same holds for the two records below. All
// three go out unreliably, by SendMessage's default.
void Bot::SendOnFootSync(const OnFootSync& record) {
  BitStream bs;
  bs.PutInt8(PACKET_ONFOOT_SYNC);
  bs.PutBytes(&record, sizeof record);
  SendMessage(bs);
}

void Bot::SendDriverSync(const DriverSync& record) {
  BitStream bs;
  bs.PutInt8(PACKET_DRIVER_SYNC);
  bs.PutBytes(&record, sizeof record);
  SendMessage(bs);
}

void Bot::SendPassengerSync(const PassengerSync& record) {
  BitStream bs;
  bs.PutInt8(PACKET_PASSENGER_SYNC);
  bs.PutBytes(&record, sizeof record);
  SendMessage(bs);
}

void Bot::StartSync(SyncKind kind, double rateHz) {
  syncKind_ = kind;
  // Keeps the division below from meeting zero or a negative rate; these become one record a
  // second. A rate of 25 gives a period of 40 ms.
  if (rateHz <= 0.0) rateHz = 1.0;
  syncPeriod_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rateHz));
  // Due at once, so the first record leaves on the next Poll.
  nextSync_ = Clock::now();
}

void Bot::SendDueSync() {
  if (syncKind_ == SyncKind::kNone || !peer_->IsConnected()) return;
  const auto now = Clock::now();
  if (now < nextSync_) return;
  // Counted from now and not from the missed due time, so a late Poll sends one record and no
  // burst. With a 40 ms period, a Poll at 100 ms sends one and sets the next for 140 ms.
  nextSync_ = now + syncPeriod_;
  // The public records are read at this moment, so a caller changes what is sent by editing them
  // between polls.
  switch (syncKind_) {
    case SyncKind::kOnFoot: SendOnFootSync(onFoot); break;
    case SyncKind::kDriver: SendDriverSync(driver); break;
    case SyncKind::kPassenger: SendPassengerSync(passenger); break;
    case SyncKind::kNone: break;
  }
}

}  // namespace vurk::bot

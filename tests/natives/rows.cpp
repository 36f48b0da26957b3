/*
 * Builds one filter script from a table of rows and plays the rows against a running server
 * through two bots. Start assembles and installs the script, starts the server and joins the bots
 * in a fixed order; it must succeed before any other method that touches the bots is called. Run
 * then sends a row's command from the first bot, waits for the row's log line while both bots are
 * serviced, and checks what each bot received. Bot events are cleared before every row, but the
 * log keeps growing, so a row's label must be unique for its line to prove that it ran.
 */
#include "tests/natives/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "game/messages.h"
#include "tools/amxasm/amxasm.h"

namespace vurk::test {

namespace {

// Upper limit in milliseconds; the log wait returns as soon as the line appears.
constexpr unsigned kWait = 5000;

// Gives the float's bit pattern as a signed decimal, the form push.c takes for a float argument:
// "1.0" becomes 1065353216.
std::string FloatBits(const std::string& text) {
  const float f = text == "nan" ? std::nanf("") : std::stof(text);
  std::int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return std::to_string(bits);
}

// The length check guarantees a character after the ampersand, which the callers read as the
// cell's name.
bool IsRef(const std::string& a) { return a.size() >= 2 && a[0] == '&'; }

}  // namespace

std::string BuildRowScript(const std::vector<Row>& rows) {
  // The dispatcher and the logging need these two, and seeding the list keeps a row that tests one
  // of them from declaring it again.
  std::vector<std::string> natives = {"printf", "CallLocalFunction"};
  for (const Row& r : rows) {
    if (std::find(natives.begin(), natives.end(), r.native) == natives.end()) natives.push_back(r.native);
  }
  std::string head, code, data;
  for (const std::string& n : natives) head += "native " + n + "\n";
  // In OnPlayerCommandText the command text is the second parameter, at frame offset 16. It is
  // passed on as the function name with an empty format, so the row publics get no arguments.
  head += "public OnPlayerCommandText\n";
  // The command text names the row's public.
  code +=
      "    halt 0\nOnPlayerCommandText:\n    proc\n    push.c empty\n    push.s 16\n    push.c 8\n"
      "    sysreq.c CallLocalFunction\n    stack 12\n    const.pri 1\n    retn\n";
  // Shared by the str and val labels, so the numbers run on across rows and no label repeats.
  int strings = 0;
  std::vector<std::string> labels;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    // Equal labels would give two publics the same name and log lines that cannot be told apart.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), rows[n].label), 0) << "two rows named " << rows[n].label;
    labels.push_back(rows[n].label);
    const Row& r = rows[n];
    const std::string tag = std::to_string(n);
    // The leading slash takes the 31st character.
    EXPECT_LE(r.label.size(), 30u) << r.label << ": public names hold at most 31 characters";
    head += "public \"/" + r.label + "\" row" + tag + "\n";
    // x, y, z and w are shared by all rows, so each row presets them again; an output the native
    // leaves alone is then logged as -7777.
    code += "row" + tag + ":\n    proc\n    const.pri -7777\n    stor.pri x\n    stor.pri y\n    stor.pri z\n"
            "    stor.pri w\n";
    std::vector<std::string> logged;  // labels logged after the result
    std::string fmt = r.label + ": %d";
    // This pass runs forward to collect the outputs and their format in reading order; the next
    // one runs backward to push the arguments.
    for (const std::string& a : r.args) {
      if (!IsRef(a)) continue;
      if (a == "&buf") {
        logged.push_back("buf" + tag);
        fmt += " %s";
        // "untouched" and its terminator fill 10 cells, and 22 more make 32. The label carries
        // just the row number, so a row can use &buf once.
        data += "buf" + tag + ": string \"untouched\"\n    space 22\n";
      } else {
        logged.push_back(a.substr(1, 1));
        fmt += a.size() > 2 && a.substr(2) == ":f" ? " %.2f" : " %d";
      }
    }
    for (auto it = r.args.rbegin(); it != r.args.rend(); ++it) {
      const std::string& a = *it;
      if (a == "&buf") {
        code += "    push.c buf" + tag + "\n";
      } else if (IsRef(a)) {
        // Takes the letter alone: the :f suffix affects the log format, not the call.
        code += "    push.c " + a.substr(1, 1) + "\n";
      } else if (a[0] == '$') {
        const std::string label = "str" + std::to_string(strings++);
        data += label + ": string \"" + a.substr(1) + "\"\n";
        code += "    push.c " + label + "\n";
      } else if (a[0] == '@') {
        const std::string label = "val" + std::to_string(strings++);
        // The value gets a cell of its own because variadic arguments are passed by address.
        data += label + ": cell " + a.substr(1) + "\n";
        code += "    push.c " + label + "\n";
      } else if (a.rfind("f:", 0) == 0) {
        code += "    push.c " + FloatBits(a.substr(2)) + "\n";
      } else {
        code += "    push.c " + a + "\n";
      }
    }
    code += "    push.c " + std::to_string(r.args.size() * 4) + "\n    sysreq.c " + r.native + "\n    stack " +
            std::to_string(r.args.size() * 4 + 4) + "\n    stor.pri result\n";
    // Pushed in reverse so that printf meets the outputs in the order of fmt, after the result.
    for (auto it = logged.rbegin(); it != logged.rend(); ++it) code += "    push.c " + *it + "\n";
    data += "fmt" + tag + ": string \"" + fmt + "\"\n";
    // The format and the result add two arguments to the outputs: one output gives 3 * 4 = 12
    // bytes, and 16 are dropped with the count.
    code += "    push.c result\n    push.c fmt" + tag + "\n    push.c " + std::to_string((logged.size() + 2) * 4) +
            "\n    sysreq.c printf\n    stack " + std::to_string((logged.size() + 2) * 4 + 4) +
            "\n    const.pri 1\n    retn\n";
  }
  const std::string source = head + code + ".data\nempty: string \"\"\nresult: cell 0\nx: cell 0\ny: cell 0\n"
                                           "z: cell 0\nw: cell 0\n" + data;
  auto assembled = amxasm::assemble(source);
  EXPECT_TRUE(assembled.ok) << assembled.message() << "\n" << source;
  return std::string(assembled.image.begin(), assembled.image.end());
}

bool RowServer::Start(const std::vector<Row>& rows, const std::string& config) {
  server_.WriteFile("filterscripts/rows.amx", BuildRowScript(rows));
  server_.MakeDir("scriptfiles");
  server_.WriteConfig("filterscripts rows\n" + config);
  if (!server_.Start() || !server_.WaitForStdout("Started Server on port")) return false;
  const auto port = static_cast<std::uint16_t>(server_.Port());
  a_ = std::make_unique<bot::Bot>();
  b_ = std::make_unique<bot::Bot>();
  if (!a_->Connect("127.0.0.1", port)) return false;
  auto joined = a_->JoinAndWait("Alice");
  // The rows are written for fixed player ids, so any other id counts as a failed start.
  if (!joined || joined->rpc != RPC_InitGame || a_->PlayerId() != 0) return false;
  if (!b_->Connect("127.0.0.1", port)) return false;
  joined = b_->JoinAndWait("Bob");
  return joined && joined->rpc == RPC_InitGame && b_->PlayerId() == 1;
}

void RowServer::Poll(unsigned ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The body runs before the time check, so each bot is serviced at least once even when ms is 0.
  do {
    a_->Poll(0);
    b_->Poll(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
}

void RowServer::ClearEvents() {
  // Takes in packets of the previous row that are still on their way, so that they are dropped
  // here and not credited to the next row.
  Poll(20);
  a_->ClearEvents();
  b_->ClearEvents();
}

bool RowServer::WaitLog(const std::string& text, unsigned ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (server_.Log().find(text) != std::string::npos) return true;
    Poll(5);
  }
  // Looks once more, because the text may have been logged during the last Poll before the
  // deadline.
  return server_.Log().find(text) != std::string::npos;
}

void RowServer::Run(const Row& row) {
  SCOPED_TRACE("row " + row.label);
  ClearEvents();
  a_->SendCommand("/" + row.label);
  if (!WaitLog(row.label + ": " + row.expect + "\n", kWait)) {
    // The failure shows what the row did log, or the last 1500 characters of the log if it logged
    // nothing. If the line has no newline yet, npos - at still exceeds what is left, and substr
    // runs to the end.
    const std::string log = server_.Log();
    const auto at = log.find(row.label + ": ");
    ADD_FAILURE() << "expected \"" << row.label << ": " << row.expect << "\", logged "
                  << (at == std::string::npos ? std::string("nothing") : log.substr(at, log.find('\n', at) - at))
                  << (at == std::string::npos ? "; the log ends with:\n" + log.substr(log.size() > 1500 ? log.size() - 1500 : 0)
                                              : std::string())
                  << (server_.Running() ? "" : "\nthe server has ended; standard error:\n" + server_.Stderr());
    // Without the result line, waiting for the row's RPCs would add more delay and no information.
    return;
  }
  for (const Receive& r : row.receive) {
    bot::Bot& b = bot(r.bot);
    if (r.none) {
      EXPECT_TRUE(b.NoRpcWithin(r.rpc, 150)) << "bot " << r.bot << " received " << r.rpc;
      continue;
    }
    auto ev = b.WaitRpc(r.rpc, kWait);
    if (!ev) {
      ADD_FAILURE() << "bot " << r.bot << " received no " << r.rpc;
      continue;
    }
    EXPECT_TRUE(ev->decoded) << ev->ToString();
    for (const auto& [name, value] : r.fields) {
      const bot::Field* f = ev->Get(name);
      if (!f) {
        ADD_FAILURE() << r.rpc << " has no field " << name << ": " << ev->ToString();
      } else if (f->kind == bot::Field::kInt) {
        // Base 0 lets a row write hex, so "0x10" is 16; a leading zero means octal.
        EXPECT_EQ(f->i, std::stoll(value, nullptr, 0)) << r.rpc << " " << name;
      } else if (f->kind == bot::Field::kFloat) {
        // NaN is not near anything, itself included, so it needs its own check.
        if (value == "nan") {
          EXPECT_TRUE(std::isnan(f->f)) << r.rpc << " " << name;
        } else {
          EXPECT_NEAR(f->f, std::stod(value), 1e-3) << r.rpc << " " << name;
        }
      } else {
        EXPECT_EQ(f->s, value) << r.rpc << " " << name;
      }
    }
  }
}

}  // namespace vurk::test

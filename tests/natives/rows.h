// Native calls as table rows, run by one shared server with two joined bots.
//
// Every row becomes a public of one filter script, named "/<label>", so a bot
// runs it with the command "/<label>": the script's OnPlayerCommandText hands
// the command text to CallLocalFunction. The row calls its native once and
// logs "<label>: <result>" followed by its by-reference outputs; the runner
// waits for that line and then for what the bots should (or should not)
// receive.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/server_process.h"
#include "tools/bot/bot.h"

namespace vurk::test {

// What one bot receives for a row: an RPC and some of its decoded fields
// ("name=value"; integers, floats within 1e-3, texts), or the RPC that must
// not arrive (`none`).
struct Receive {
  int bot = 0;  // 0: bot A (player 0), 1: bot B (player 1)
  std::string rpc;
  std::vector<std::pair<std::string, std::string>> fields;
  bool none = false;
};

// Arguments: a number; "f:<float>" (its bits); "$text" (a string constant,
// "$" alone the empty string); "&x", "&y", "&z", "&w" (cells preset to
// -7777, logged after the result with "%d", or "%.2f" when written "&x:f");
// "&buf" (a 32-cell array holding "untouched", logged with "%s"); "@<n>"
// (the address of a cell holding n, as variadic arguments pass).
struct Row {
  std::string label;
  std::string native;
  std::vector<std::string> args;
  std::string expect;  // the logged text after "<label>: "
  std::vector<Receive> receive = {};
};

// The filter script that holds the rows.
std::string BuildRowScript(const std::vector<Row>& rows);

class RowServer {
 public:
  // Starts a server with the rows' script and joins bots "Alice" (id 0) and
  // "Bob" (id 1). `config` is appended to server.cfg.
  bool Start(const std::vector<Row>& rows, const std::string& config = "");
  // Runs one row and checks it (gtest failures name the row).
  void Run(const Row& row);
  void RunAll(const std::vector<Row>& rows) {
    for (const Row& r : rows) Run(r);
  }
  // Services both bots for about ms milliseconds.
  void Poll(unsigned ms);
  void ClearEvents();

  ServerProcess& server() { return server_; }
  bot::Bot& bot(int i) { return i == 0 ? *a_ : *b_; }

 private:
  bool WaitLog(const std::string& text, unsigned ms);

  ServerProcess server_;
  std::unique_ptr<bot::Bot> a_, b_;
};

}  // namespace vurk::test

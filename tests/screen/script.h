// Builds small scripts for the end-to-end tests: each step calls one native
// with constant, earlier-result or callback arguments and logs
// "<tag>=<result>" through printf. Steps run from the script's init callback
// or from a command "/<letter>" sent by a player, whose id is P(0).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/amxasm/amxasm.h"

namespace screentest {

// An argument is one cell. value holds the cell for kInt and the parameter's position for kParam,
// while text holds the characters for kStr and the earlier step's tag for kResult.
struct Arg {
  enum Kind { kInt, kStr, kResult, kParam } kind = kInt;
  std::int32_t value = 0;
  std::string text;
};
// The detour through the unsigned type keeps the low 32 bits, so the colour 0xFF0000AA can be
// written as it is and becomes the cell -16777046.
inline Arg I(std::int64_t v) { return {Arg::kInt, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)), {}}; }
// Scripts pass floats as their bit pattern in a cell, so the bits are copied, not the value
// converted: 100.0f becomes 1120403456.
inline Arg F(float f) {
  std::int32_t v;
  std::memcpy(&v, &f, 4);
  return {Arg::kInt, v, {}};
}
inline Arg S(std::string s) { return {Arg::kStr, 0, std::move(s)}; }
inline Arg R(const std::string& tag) { return {Arg::kResult, 0, tag}; }  // result of an earlier step
inline Arg P(int index) { return {Arg::kParam, index, {}}; }              // argument of the callback

struct Step {
  std::string tag;  // its log line is "<tag>=<result>"; later steps refer to it by tag
  std::string native;
  std::vector<Arg> args;
  int repeat = 1;  // calls in a row; only the last result is logged
};

// Collects steps per callback, then writes them out as assembly text and assembles it. The setters
// return the builder so that calls can be chained, and setting the same callback or letter twice
// replaces the earlier steps.
class ScriptBuilder {
 public:
  explicit ScriptBuilder(bool filterScript = false) : filterScript_(filterScript) {}

  ScriptBuilder& Init(std::vector<Step> steps) {
    init_ = std::move(steps);
    return *this;
  }
  ScriptBuilder& Connect(std::vector<Step> steps) {
    connect_ = std::move(steps);
    return *this;
  }
  ScriptBuilder& Command(char letter, std::vector<Step> steps) {
    commands_[letter] = std::move(steps);
    return *this;
  }

  std::string Source() {
    // Starting over here gives the same labels when Source is called again. natives_ is kept,
    // which does no harm since Native adds a name only once.
    label_ = 0;
    results_.clear();
    std::string code, data;
    code += " halt 0\n.main main\nmain:\n proc\n zero.pri\n retn\n";
    code += filterScript_ ? "OnFilterScriptInit:\n" : "OnGameModeInit:\n";
    code += " proc\n";
    // Text is generated for init, then connect, then the commands by letter. A step can use the
    // result of a step generated before it, whatever the order in which they run later.
    Emit(init_, code, data);
    code += " const.pri 1\n retn\n";
    code += "OnPlayerConnect:\n proc\n";
    Emit(connect_, code, data);
    code += " const.pri 1\n retn\n";
    // The second parameter, at frame offset 16, is the address of the command text. Adding 4 skips
    // the slash, and the letter is kept in cmdchar because the steps overwrite the register.
    code += "OnPlayerCommandText:\n proc\n load.s.pri 16\n add.c 4\n load.i\n stor.pri cmdchar\n";
    int n = 0;
    for (auto& [letter, steps] : commands_) {
      // A letter that does not match jumps past its block to the next one. If none matches, the
      // callback returns 0.
      const std::string skip = "skip" + std::to_string(n++);
      code += " load.pri cmdchar\n eq.c.pri " + std::to_string(static_cast<int>(letter)) + "\n jzer " + skip + "\n";
      Emit(steps, code, data);
      code += " const.pri 1\n retn\n" + skip + ":\n";
    }
    code += " zero.pri\n retn\n";
    // The header is put together last because the list of natives is complete only after all steps
    // have been emitted.
    std::string head;
    head += filterScript_ ? "public OnFilterScriptInit\n" : "public OnGameModeInit\n";
    head += "public OnPlayerConnect\npublic OnPlayerCommandText\n";
    for (const std::string& name : natives_) head += "native " + name + "\n";
    return head + ".code\n" + code + ".data\ncmdchar: cell 0\n" + data;
  }

  // The image, or an empty vector when the text does not assemble.
  std::vector<std::uint8_t> Image() {
    const vurk::amxasm::AsmResult r = vurk::amxasm::assemble(Source());
    return r.ok ? r.image : std::vector<std::uint8_t>{};
  }
  std::string Image(std::string* error) {
    const vurk::amxasm::AsmResult r = vurk::amxasm::assemble(Source());
    // The caller's string is written only on failure, so it has to be empty beforehand to serve as
    // a success check.
    if (!r.ok) *error = r.message();
    return std::string(r.image.begin(), r.image.end());
  }

 private:
  void Native(const std::string& name) {
    for (const std::string& n : natives_)
      if (n == name) return;
    natives_.push_back(name);
  }
  // Writes one cell per character and a closing 0. The unsigned type matters for bytes above 127:
  // 0xE9 becomes 233 and not a negative number.
  static std::string Cells(const std::string& s) {
    std::string out = " cell";
    for (unsigned char c : s) out += " " + std::to_string(c);
    return out + " 0\n";
  }
  void Emit(const std::vector<Step>& steps, std::string& code, std::string& data) {
    for (const Step& step : steps) {
      const int k = label_++;
      const std::string res = "res" + std::to_string(k);
      Native(step.native);
      Native("printf");
      const std::string loop = "loop" + std::to_string(k), count = "count" + std::to_string(k);
      // The counter lives in the data section because the native's result overwrites the register.
      // The loop label stands before the pushes, so the arguments are pushed afresh for each call.
      if (step.repeat > 1) {
        data += count + ": cell 0\n";
        code += " const.pri " + std::to_string(step.repeat) + "\n stor.pri " + count + "\n" + loop + ":\n";
      }
      // Arguments go on the stack last first, which leaves the first one nearest the byte count.
      for (auto a = step.args.rbegin(); a != step.args.rend(); ++a) {
        switch (a->kind) {
          case Arg::kInt:
            code += " push.c " + std::to_string(a->value) + "\n";
            break;
          case Arg::kStr: {
            const std::string label = "str" + std::to_string(label_++);
            data += label + ":" + Cells(a->text);
            code += " push.c " + label + "\n";
            break;
          }
          case Arg::kResult:
            // at throws when no step with that tag has been emitted yet, so a wrong tag shows up
            // while the text is built.
            code += " load.pri " + results_.at(a->text) + "\n push.pri\n";
            break;
          case Arg::kParam:
            // The callback's parameters start at frame offset 12 and are 4 bytes apart, so P(0) is
            // at 12 and P(1) at 16.
            code += " load.s.pri " + std::to_string(12 + 4 * a->value) + "\n push.pri\n";
            break;
        }
      }
      // Natives expect the size of their arguments in bytes on top. With three arguments 12 is
      // pushed, and 16 is taken off afterwards to remove that count as well.
      const std::size_t bytes = 4 * step.args.size();
      code += " push.c " + std::to_string(bytes) + "\n sysreq.c " + step.native + "\n stack " +
              std::to_string(bytes + 4) + "\n stor.pri " + res + "\n";
      if (step.repeat > 1)
        code += " load.pri " + count + "\n dec.pri\n stor.pri " + count + "\n jnz " + loop + "\n";
      // printf takes its values by reference, so the address of the result cell is pushed. The two
      // arguments make 8 bytes, or 12 with the count.
      code += " push.c " + res + "\n push.c fmt" + std::to_string(k) + "\n push.c 8\n sysreq.c printf\n stack 12\n";
      data += res + ": cell 0\nfmt" + std::to_string(k) + ":" + Cells(step.tag + "=%d");
      // Entered after the step's own arguments are done, so a step cannot refer to itself. If a
      // tag is used twice, later references get the newer result.
      results_[step.tag] = res;
    }
  }

  bool filterScript_;
  std::vector<Step> init_;
  std::vector<Step> connect_;
  std::map<char, std::vector<Step>> commands_;
  std::vector<std::string> natives_;
  std::map<std::string, std::string> results_;
  int label_ = 0;
};

}  // namespace screentest

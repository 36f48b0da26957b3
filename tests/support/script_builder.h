// Builds small game modes and filter scripts for the end-to-end tests. Each
// step calls one native with constants, strings, earlier results, callback
// arguments or reference cells, and logs "<tag>=<result>" (and
// "<tag>.<ref>=<value>" for each reference) through printf. Steps run from
// the init callback, from OnPlayerConnect, from a command "/<letter>" (its
// player id is P(0)), or from any callback, which also logs
// "<name>=<arg>,<arg>..." on entry ("fs:" in front in a filter script) and
// returns a chosen value.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/amxasm/amxasm.h"

namespace vurk::test::scripted {

struct Arg {
  enum Kind { kInt, kStr, kResult, kParam, kRef } kind = kInt;
  std::int32_t value = 0;
  std::string text;
};
inline Arg I(std::int64_t v) { return {Arg::kInt, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)), {}}; }
inline std::int32_t Bits(float f) {
  std::int32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}
inline Arg F(float f) { return {Arg::kInt, Bits(f), {}}; }
inline Arg S(std::string s) { return {Arg::kStr, 0, std::move(s)}; }
inline Arg R(const std::string& tag) { return {Arg::kResult, 0, tag}; }  // result of an earlier step
inline Arg P(int index) { return {Arg::kParam, index, {}}; }              // argument of the callback
inline Arg Ref(const std::string& name) { return {Arg::kRef, 0, name}; }  // a cell the native writes

struct Step {
  std::string tag;  // its log line is "<tag>=<result>"; later steps refer to it by tag
  std::string native;
  std::vector<Arg> args;
  int repeat = 1;  // calls in a row; only the last result is logged
};

class ScriptBuilder {
 public:
  // With `playerHandlers`, OnPlayerConnect and OnPlayerCommandText are there
  // even when no step runs from them.
  explicit ScriptBuilder(bool filterScript = false, bool playerHandlers = false)
      : filterScript_(filterScript), playerHandlers_(playerHandlers) {}

  ScriptBuilder& Init(std::vector<Step> steps) {
    init_ = std::move(steps);
    return *this;
  }
  // Steps run from OnPlayerConnect, which returns 1.
  ScriptBuilder& Connect(std::vector<Step> steps) {
    connect_ = std::move(steps);
    hasConnect_ = true;
    return *this;
  }
  ScriptBuilder& Command(char letter, std::vector<Step> steps) {
    commands_[letter] = std::move(steps);
    return *this;
  }
  // A public `name` of `params` arguments that logs them, runs the steps and
  // returns `result`.
  ScriptBuilder& Callback(const std::string& name, int params, std::int32_t result, std::vector<Step> steps = {}) {
    callbacks_.push_back({name, params, result, std::move(steps)});
    return *this;
  }

  std::string Source() {
    label_ = 0;
    results_.clear();
    refs_.clear();
    std::string code, data;
    code += " halt 0\n.main main\nmain:\n proc\n zero.pri\n retn\n";
    const std::string init = filterScript_ ? "OnFilterScriptInit" : "OnGameModeInit";
    code += init + ":\n proc\n";
    Emit(init_, code, data);
    code += " const.pri 1\n retn\n";
    std::string head = "public " + init + "\n";
    if (hasConnect_ || playerHandlers_) {
      head += "public OnPlayerConnect\n";
      code += "OnPlayerConnect:\n proc\n";
      Emit(connect_, code, data);
      code += " const.pri 1\n retn\n";
    }
    if (!commands_.empty() || playerHandlers_) {
      head += "public OnPlayerCommandText\n";
      code += "OnPlayerCommandText:\n proc\n load.s.pri 16\n add.c 4\n load.i\n stor.pri cmdchar\n";
      int n = 0;
      for (auto& [letter, steps] : commands_) {
        const std::string skip = "skip" + std::to_string(n++);
        code += " load.pri cmdchar\n eq.c.pri " + std::to_string(static_cast<int>(letter)) + "\n jzer " + skip + "\n";
        Emit(steps, code, data);
        code += " const.pri 1\n retn\n" + skip + ":\n";
      }
      code += " zero.pri\n retn\n";
    }
    for (const CallbackDef& cb : callbacks_) {
      head += "public " + cb.name + "\n";
      code += cb.name + ":\n proc\n";
      // printf(format, &arg0, &arg1, ...): the arguments' own stack cells.
      std::string format = (filterScript_ ? "fs:" : "") + cb.name + "=";
      for (int i = cb.params - 1; i >= 0; --i) code += " push.adr " + std::to_string(12 + 4 * i) + "\n";
      for (int i = 0; i < cb.params; ++i) format += (i ? ",%d" : "%d");
      const std::string fmt = "cbfmt" + std::to_string(label_++);
      data += fmt + ":" + Cells(format);
      Native("printf");
      code += " push.c " + fmt + "\n push.c " + std::to_string(4 * (cb.params + 1)) + "\n sysreq.c printf\n stack " +
              std::to_string(4 * (cb.params + 2)) + "\n";
      Emit(cb.steps, code, data);
      code += " const.pri " + std::to_string(cb.result) + "\n retn\n";
    }
    for (const std::string& name : natives_) head += "native " + name + "\n";
    for (const std::string& ref : refs_) data += "ref_" + ref + ": cell 0\n";
    return head + ".code\n" + code + ".data\ncmdchar: cell 0\n" + data;
  }

  // The image, or an empty vector when the text does not assemble.
  std::vector<std::uint8_t> Image() {
    const vurk::amxasm::AsmResult r = vurk::amxasm::assemble(Source());
    return r.ok ? r.image : std::vector<std::uint8_t>{};
  }
  // The image as bytes; `error` gets the assembler's message when it fails.
  std::string Image(std::string* error) {
    const vurk::amxasm::AsmResult r = vurk::amxasm::assemble(Source());
    if (!r.ok) *error = r.message();
    return std::string(r.image.begin(), r.image.end());
  }

 private:
  struct CallbackDef {
    std::string name;
    int params;
    std::int32_t result;
    std::vector<Step> steps;
  };

  void Native(const std::string& name) {
    for (const std::string& n : natives_)
      if (n == name) return;
    natives_.push_back(name);
  }
  static std::string Cells(const std::string& s) {
    std::string out = " cell";
    for (unsigned char c : s) out += " " + std::to_string(c);
    return out + " 0\n";
  }
  void Log(const std::string& text, const std::string& cellLabel, std::string& code, std::string& data) {
    const std::string fmt = "fmt" + std::to_string(label_++);
    data += fmt + ":" + Cells(text + "=%d");
    code += " push.c " + cellLabel + "\n push.c " + fmt + "\n push.c 8\n sysreq.c printf\n stack 12\n";
  }
  void Emit(const std::vector<Step>& steps, std::string& code, std::string& data) {
    for (const Step& step : steps) {
      const int k = label_++;
      const std::string res = "res" + std::to_string(k);
      Native(step.native);
      Native("printf");
      const std::string loop = "loop" + std::to_string(k), count = "count" + std::to_string(k);
      if (step.repeat > 1) {
        data += count + ": cell 0\n";
        code += " const.pri " + std::to_string(step.repeat) + "\n stor.pri " + count + "\n" + loop + ":\n";
      }
      std::vector<std::string> stepRefs;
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
            code += " load.pri " + results_.at(a->text) + "\n push.pri\n";
            break;
          case Arg::kParam:
            code += " load.s.pri " + std::to_string(12 + 4 * a->value) + "\n push.pri\n";
            break;
          case Arg::kRef: {
            bool known = false;
            for (const std::string& r : refs_) known = known || r == a->text;
            if (!known) refs_.push_back(a->text);
            stepRefs.insert(stepRefs.begin(), a->text);
            code += " push.c ref_" + a->text + "\n";
            break;
          }
        }
      }
      const std::size_t bytes = 4 * step.args.size();
      code += " push.c " + std::to_string(bytes) + "\n sysreq.c " + step.native + "\n stack " +
              std::to_string(bytes + 4) + "\n stor.pri " + res + "\n";
      if (step.repeat > 1)
        code += " load.pri " + count + "\n dec.pri\n stor.pri " + count + "\n jnz " + loop + "\n";
      data += res + ": cell 0\n";
      Log(step.tag, res, code, data);
      for (const std::string& r : stepRefs) Log(step.tag + "." + r, "ref_" + r, code, data);
      results_[step.tag] = res;
    }
  }

  bool filterScript_;
  bool playerHandlers_;
  bool hasConnect_ = false;
  std::vector<Step> init_;
  std::vector<Step> connect_;
  std::map<char, std::vector<Step>> commands_;
  std::vector<CallbackDef> callbacks_;
  std::vector<std::string> natives_;
  std::vector<std::string> refs_;
  std::map<std::string, std::string> results_;
  int label_ = 0;
};

}  // namespace vurk::test::scripted

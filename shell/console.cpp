#include "shell/console.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/commands.h"
#include "shell/links.h"
#include "shell/log.h"

namespace {

std::atomic<Console*> gConsole{nullptr};

// The two passwords never reach the log or an echo target in clear.
bool IsSecret(const std::string& folded) { return folded == "rcon_password" || folded == "password"; }

std::string ShownString(const std::string& folded, const std::string& value) {
  if (IsSecret(folded)) return value.empty() ? std::string() : std::string("********");
  return value;
}

void RefusePlaceholderLine() {
  LogMessage("Error: Your password must be changed from the default password, please change it.");
}

}  // namespace

ConsoleLine::ConsoleLine(const char* line) {
  length_ = strnlen(line, kMaxLength);
  std::memcpy(text_, line, length_);
  text_[length_] = '\0';
}

const char* ConsoleLine::NextWord() {
  while (pos_ < length_ && text_[pos_] == ' ') ++pos_;
  if (pos_ >= length_) return nullptr;
  const char* word = text_ + pos_;
  while (pos_ < length_ && text_[pos_] != ' ') ++pos_;
  if (pos_ < length_) {
    text_[pos_] = '\0';  // the blank that ends the word
    ++pos_;
  }
  return word;
}

const char* ConsoleLine::Rest() {
  if (pos_ >= length_) return nullptr;
  const char* rest = text_ + pos_;
  pos_ = length_;
  return rest;
}

int ConsoleAtoi(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string FoldConsoleName(const char* name) {
  std::string folded(name, strnlen(name, Console::kMaxNameLength));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

void TrimTrailingBlanks(char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

void SetConsole(Console* console) { gConsole.store(console); }
Console* GetConsole() { return gConsole.load(); }

Console::~Console() {
  std::lock_guard<std::mutex> lock(lock_);
  vars_.clear();
}

std::optional<ConsoleVariableInfo> Console::FindVariable(const char* name) const {
  const std::string folded = FoldConsoleName(name);
  std::lock_guard<std::mutex> lock(lock_);
  auto it = vars_.find(folded);
  if (it == vars_.end()) return std::nullopt;
  return ConsoleVariableInfo{it->second.type, it->second.flags};
}

void Console::AddVariable(const char* name, ConsoleVarType type, std::uint32_t flags, void* storage,
                          ConsoleChangeCallback changed) {
  if (type == CVAR_TYPE_STRING) {
    AddStringVariable(name, flags, static_cast<const char*>(storage), changed);
    return;
  }
  const std::string folded = FoldConsoleName(name);
  bool exists;
  {
    std::lock_guard<std::mutex> lock(lock_);
    exists = vars_.count(folded) != 0;
  }
  if (exists) {
    LogMessage("Unable to add console variable '%s'. Already exists.", folded.c_str());
    return;
  }
  if (changed) changed();
  std::lock_guard<std::mutex> lock(lock_);
  vars_.emplace(folded, Record{type, flags, storage, std::string(), changed});
}

void Console::AddStringVariable(const char* name, std::uint32_t flags, const char* initial,
                                ConsoleChangeCallback changed) {
  const std::string folded = FoldConsoleName(name);
  bool exists;
  {
    std::lock_guard<std::mutex> lock(lock_);
    exists = vars_.count(folded) != 0;
  }
  if (exists) {
    LogMessage("Unable to add console variable '%s'. Already exists.", folded.c_str());
    return;
  }
  if (changed) changed();
  std::lock_guard<std::mutex> lock(lock_);
  vars_.emplace(folded, Record{CVAR_TYPE_STRING, flags, nullptr, initial ? initial : "", changed});
}

void Console::ModifyVariableFlags(const char* name, std::uint32_t flags) {
  const std::string folded = FoldConsoleName(name);
  std::lock_guard<std::mutex> lock(lock_);
  auto it = vars_.find(folded);
  if (it != vars_.end()) it->second.flags = flags;
}

std::string Console::GetStringVariable(const char* name) const {
  const std::string folded = FoldConsoleName(name);
  std::lock_guard<std::mutex> lock(lock_);
  auto it = vars_.find(folded);
  if (it == vars_.end() || it->second.type != CVAR_TYPE_STRING) return std::string();
  return it->second.value;
}

bool Console::StoreString(Record& record, const std::string& name, std::string value) {
  if (refusePlaceholder_.load() && name == "rcon_password" && value == kRconPasswordPlaceholder) {
    return false;
  }
  record.value = std::move(value);
  return true;
}

void Console::SetStringVariable(const char* name, const char* text) {
  const std::string folded = FoldConsoleName(name);
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = vars_.find(folded);
    if (it == vars_.end() || it->second.type != CVAR_TYPE_STRING) return;
    refused = !StoreString(it->second, folded, text ? text : "");
  }
  if (refused) RefusePlaceholderLine();
}

int Console::GetIntVariable(const char* name) const {
  const std::string folded = FoldConsoleName(name);
  std::lock_guard<std::mutex> lock(lock_);
  auto it = vars_.find(folded);
  if (it == vars_.end() || it->second.type != CVAR_TYPE_INT) return 0;
  return *static_cast<const std::int32_t*>(it->second.cell);
}

void Console::SetIntVariable(const char* name, int value) {
  const std::string folded = FoldConsoleName(name);
  std::lock_guard<std::mutex> lock(lock_);
  auto it = vars_.find(folded);
  if (it == vars_.end() || it->second.type != CVAR_TYPE_INT) return;
  *static_cast<std::int32_t*>(it->second.cell) = value;
}

int Console::GetBoolVariable(const char* name) const {
  const std::string folded = FoldConsoleName(name);
  std::lock_guard<std::mutex> lock(lock_);
  auto it = vars_.find(folded);
  if (it == vars_.end() || it->second.type != CVAR_TYPE_BOOL) return 0;
  return *static_cast<const std::uint8_t*>(it->second.cell) ? 1 : 0;
}

void Console::PrintVariables() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(lock_);
    lines.reserve(vars_.size());
    for (const auto& [name, v] : vars_) {
      char value[512];
      switch (v.type) {
        case CVAR_TYPE_FLOAT:
          std::snprintf(value, sizeof value, "%f  (float)", static_cast<double>(*static_cast<const float*>(v.cell)));
          break;
        case CVAR_TYPE_INT:
          std::snprintf(value, sizeof value, "%d  (int)", *static_cast<const std::int32_t*>(v.cell));
          break;
        case CVAR_TYPE_BOOL:
          std::snprintf(value, sizeof value, "%d  (bool)", *static_cast<const std::uint8_t*>(v.cell) ? 1 : 0);
          break;
        case CVAR_TYPE_STRING:
          std::snprintf(value, sizeof value, "\"%s\"  (string)", ShownString(name, v.value).c_str());
          break;
      }
      std::string line = "  " + name + "\t";
      if (name.size() <= 5) line += '\t';
      line += "= ";
      line += value;
      if (v.flags & CVAR_FLAG_READONLY) line += " (read-only)";
      if (v.flags & CVAR_FLAG_DEBUG) line += " (debug)";
      if (v.flags & CVAR_FLAG_RULE) line += " (rule)";
      lines.push_back(std::move(line));
    }
  }
  LogMessage("Console Variables:");
  for (const std::string& line : lines) LogMessage("%s", line.c_str());
  LogMessage("%s", "");
}

void Console::Execute(const char* text) {
  if (!text) return;
  ConsoleLine line(text);
  const char* first = line.NextWord();
  if (!first) return;
  const std::string word = FoldConsoleName(first);

  if (const ConsoleCommand* command = FindConsoleCommand(word.c_str())) {
    if (command->flags & CVAR_FLAG_DEBUG) {
      LogMessage("Unable to execute command '%s'. Debug mode required.", command->name);
    } else {
      command->handler(*this, line);
    }
    return;
  }

  // The line to log (or the refusal) is composed under the lock and written
  // after it, as is the change callback's call.
  enum class Outcome { kNone, kLog, kSet, kRefused } outcome = Outcome::kNone;
  char shown[512];
  ConsoleChangeCallback changed = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = vars_.find(word);
    if (it != vars_.end()) {
      Record& v = it->second;
      const char* value = line.NextWord();
      if (v.flags & CVAR_FLAG_DEBUG) {
        std::snprintf(shown, sizeof shown, "Unable to access variable '%s'. Debug mode required.", word.c_str());
        outcome = Outcome::kLog;
      } else if (!value || (v.flags & CVAR_FLAG_READONLY)) {
        const char* ro = (v.flags & CVAR_FLAG_READONLY) ? ", read-only" : "";
        switch (v.type) {
          case CVAR_TYPE_FLOAT:
            std::snprintf(shown, sizeof shown, "%s = %f  (float%s)", word.c_str(),
                          static_cast<double>(*static_cast<const float*>(v.cell)), ro);
            break;
          case CVAR_TYPE_INT:
            std::snprintf(shown, sizeof shown, "%s = %d  (int%s)", word.c_str(),
                          *static_cast<const std::int32_t*>(v.cell), ro);
            break;
          case CVAR_TYPE_BOOL:
            std::snprintf(shown, sizeof shown, "%s = %d  (bool%s)", word.c_str(),
                          *static_cast<const std::uint8_t*>(v.cell) ? 1 : 0, ro);
            break;
          case CVAR_TYPE_STRING:
            std::snprintf(shown, sizeof shown, "%s = \"%s\"  (string%s)", word.c_str(),
                          ShownString(word, v.value).c_str(), ro);
            break;
        }
        outcome = Outcome::kLog;
      } else {
        outcome = Outcome::kSet;
        switch (v.type) {
          case CVAR_TYPE_FLOAT:
            *static_cast<float*>(v.cell) = std::strtof(value, nullptr);
            break;
          case CVAR_TYPE_INT:
            *static_cast<std::int32_t*>(v.cell) = ConsoleAtoi(value);
            break;
          case CVAR_TYPE_BOOL:
            *static_cast<std::uint8_t*>(v.cell) = ConsoleAtoi(value) > 0 ? 1 : 0;
            break;
          case CVAR_TYPE_STRING: {
            std::string next = value;
            if (const char* rest = line.Rest()) {
              char tail[ConsoleLine::kMaxLength + 1];
              std::snprintf(tail, sizeof tail, "%s", rest);
              TrimTrailingBlanks(tail);
              // Blanks alone after the value word (as before a cut-off comment)
              // are no part of the value.
              if (tail[0]) {
                next += ' ';
                next += tail;
              }
            }
            if (!StoreString(v, word, std::move(next))) outcome = Outcome::kRefused;
            break;
          }
        }
        changed = v.changed;
      }
    }
  }

  switch (outcome) {
    case Outcome::kLog:
      LogMessage("%s", shown);
      return;
    case Outcome::kRefused:
      RefusePlaceholderLine();
      return;
    case Outcome::kSet:
      if (changed) changed();
      return;
    case Outcome::kNone:
      break;
  }

  const CoreLink* core = GetCoreLink();
  if (!core) return;
  if (core->FilterScriptsOnRconCommand && core->FilterScriptsOnRconCommand(text) != 0) return;
  if (!core->HasGameMode || !core->HasGameMode()) return;
  if (!core->GameModeOnRconCommand || core->GameModeOnRconCommand(text) == 0) {
    LogMessage("Unknown command or variable:\n  %s", word.c_str());
  }
}

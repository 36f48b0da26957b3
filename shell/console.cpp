/*
 * Keeps the registry of named console variables and executes console lines. Execute folds the
 * first word, tries the command table, then the variables through ApplyLine, and last offers the
 * line to the scripts. Names are folded to lower case before they become keys or are looked up.
 * lock_ guards the registry and the accesses made here to the variables' storage; messages are
 * written and change callbacks run only after it is released, so a callback may use the console
 * again.
 */
#include "shell/console.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/commands.h"
#include "shell/links.h"
#include "shell/log.h"

namespace {

// The console is not owned: whoever registers it must keep it alive until another pointer, or
// null, is set.
std::atomic<Console*> gConsole{nullptr};

// The two passwords never reach the log or an echo target in clear.
bool IsSecret(const std::string& folded) { return folded == "rcon_password" || folded == "password"; }

// Expects the folded name, since IsSecret compares in lower case. An empty password is shown as
// empty, so one that is not set can be told from one that is.
std::string ShownString(const std::string& folded, const std::string& value) {
  if (IsSecret(folded)) return value.empty() ? std::string() : std::string("********");
  return value;
}

void RefusePlaceholderLine() {
  LogMessage("Error: Your password must be changed from the default password, please change it.");
}

const char* TypeName(ConsoleVarType type) {
  switch (type) {
    case CVAR_TYPE_FLOAT:
      return "float";
    case CVAR_TYPE_INT:
      return "int";
    case CVAR_TYPE_BOOL:
      return "bool";
    case CVAR_TYPE_STRING:
      return "string";
  }
  return "";
}

// A string value: the value word, and when more than blanks follows it, one
// blank and that text without its trailing blanks and tabs. Blanks alone after
// the word (as before a cut-off comment) are no part of the value.
std::string StringValue(const char* word, ConsoleLine& line) {
  // For "hostname My  Server  " the word is "My" and the rest is " Server  ", because NextWord
  // takes just one blank after a word. Trimmed and joined with one blank this gives "My  Server",
  // so inner blanks survive.
  std::string value = word;
  if (const char* rest = line.Rest()) {
    // Trimming works in place, so it is done on a copy and not in the line's buffer.
    char tail[ConsoleLine::kMaxLength + 1];
    std::snprintf(tail, sizeof tail, "%s", rest);
    TrimTrailingBlanks(tail);
    if (tail[0]) {
      value += ' ';
      value += tail;
    }
  }
  return value;
}

// The string value a line would set were it not cut: what StringValue gives,
// over the whole line.
std::string WholeStringValue(const std::string& line) {
  // The splitting has to follow ConsoleLine::NextWord and Rest step by step; if they differed,
  // SetFromLine would report a cut where none happened.
  std::size_t pos = 0;
  auto nextWord = [&]() {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t begin = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    std::string word = line.substr(begin, pos - begin);
    if (pos < line.size()) ++pos;  // the blank that ends the word
    return word;
  };
  nextWord();  // the variable's name
  std::string value = nextWord();
  std::string rest = line.substr(std::min(pos, line.size()));
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
  if (!rest.empty()) value += ' ' + rest;
  return value;
}

// The entry of `whole` that its cut-down form `kept` ends inside of, whole;
// empty when `kept` ends with a complete entry.
std::string EntryCutBy(const std::string& whole, const std::string& kept) {
  // There is no cut entry when nothing is missing, when kept is not the beginning of whole, or
  // when the cut fell right before a blank.
  if (kept.size() >= whole.size() || whole.compare(0, kept.size(), kept) != 0 || whole[kept.size()] == ' ') {
    return std::string();
  }
  // With whole "alpha beta gamma" and kept "alpha be", the last blank of kept is at 5, so the
  // entry begins at 6 and runs to the next blank of whole: "beta". When no blank follows, substr
  // stops at the end of the text.
  const std::size_t blank = kept.rfind(' ');
  const std::size_t begin = blank == std::string::npos ? 0 : blank + 1;
  return whole.substr(begin, whole.find(' ', begin) - begin);
}

// A line that is neither command nor variable goes to the filter scripts, then
// to the game mode; it is reported unknown only when a game mode exists to
// decline it.
void OfferToScripts(const char* line, const std::string& word) {
  const CoreLink* core = GetCoreLink();
  if (!core) return;
  // A non-zero answer means that a filter script took the line, and the game mode is then not
  // asked.
  if (core->FilterScriptsOnRconCommand && core->FilterScriptsOnRconCommand(line) != 0) return;
  if (!core->HasGameMode || !core->HasGameMode()) return;
  if (!core->GameModeOnRconCommand || core->GameModeOnRconCommand(line) == 0) {
    LogMessage("Unknown command or variable:\n  %s", word.c_str());
  }
}

}  // namespace

ConsoleLine::ConsoleLine(const char* line) : whole_(line) {
  // Looking one byte past the limit tells a line that just fits from a longer one without
  // measuring the whole text.
  length_ = strnlen(line, kMaxLength + 1);
  cut_ = length_ > kMaxLength;
  if (cut_) length_ = kMaxLength;
  std::memcpy(text_, line, length_);
  text_[length_] = '\0';
}

const char* ConsoleLine::NextWord() {
  while (pos_ < length_ && text_[pos_] == ' ') ++pos_;
  // Nothing but blanks was left, or nothing at all; the caller gets null and never an empty word.
  if (pos_ >= length_) return nullptr;
  const char* word = text_ + pos_;
  while (pos_ < length_ && text_[pos_] != ' ') ++pos_;
  if (pos_ < length_) {
    // The word is ended inside text_ itself, so the returned pointers are valid only as long as
    // this ConsoleLine.
    text_[pos_] = '\0';  // the blank that ends the word
    ++pos_;
  }
  return word;
}

const char* ConsoleLine::Rest() {
  if (pos_ >= length_) return nullptr;
  const char* rest = text_ + pos_;
  // Uses the line up: later calls of Rest or NextWord give null. Further blanks before the text
  // are kept, as only one was taken with the word before it.
  pos_ = length_;
  return rest;
}

int ConsoleAtoi(const char* text) {
  // strtol stops at its own limits, and the clamp then brings the value into int range:
  // "99999999999" gives 2147483647. Text without a leading number gives 0.
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string FoldConsoleName(const char* name) {
  // Longer names are cut here for registering and looking up alike, so two names that differ only
  // past the limit are one variable.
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
  // A copy, so the caller can use it after the lock is gone and whatever happens to the entry.
  return ConsoleVariableInfo{it->second.type, it->second.flags};
}

void Console::Register(const char* name, Record record) {
  const std::string folded = FoldConsoleName(name);
  bool exists;
  {
    // The lock is held only for the test, because the callback below may call the console and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(lock_);
    exists = vars_.count(folded) != 0;
  }
  if (exists) {
    LogMessage("Unable to add console variable '%s'. Already exists.", folded.c_str());
    return;
  }
  // The callback runs before the name is in the registry: it sees the
  // variable as not yet there.
  if (record.changed) record.changed();
  std::lock_guard<std::mutex> lock(lock_);
  // emplace leaves an existing entry as it is, so if the callback registered the same name, that
  // entry stays and this record is dropped.
  vars_.emplace(folded, std::move(record));
}

void Console::AddVariable(const char* name, ConsoleVarType type, std::uint32_t flags, void* storage,
                          ConsoleChangeCallback changed) {
  // For a string, storage is just the initial text and is copied. For the other types the pointer
  // itself is kept and is read and written later, so what it points to must outlive the
  // registration and have the size of the type.
  if (type == CVAR_TYPE_STRING) {
    AddStringVariable(name, flags, static_cast<const char*>(storage), changed);
    return;
  }
  Register(name, Record{type, flags, storage, std::string(), changed, std::string()});
}

void Console::AddStringVariable(const char* name, std::uint32_t flags, const char* initial,
                                ConsoleChangeCallback changed) {
  Register(name, Record{CVAR_TYPE_STRING, flags, nullptr, initial ? initial : "", changed, std::string()});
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

// Must be called with the lock held. On a refusal the old value and its cut entry stay as they
// were, and the caller logs the message once the lock is released.
bool Console::StoreString(Record& record, const std::string& name, std::string value) {
  if (refusePlaceholder_.load() && name == "rcon_password" && value == kRconPasswordPlaceholder) {
    return false;
  }
  record.value = std::move(value);
  // The cut entry belonged to the old value; a caller that has a new one sets it after this call.
  record.cutEntry.clear();
  return true;
}

// Unlike a line given to Execute, this does not run the change callback.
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

std::vector<std::string> Console::GetListVariable(const char* name, std::string* cutOff) const {
  const std::string folded = FoldConsoleName(name);
  std::vector<std::string> entries;
  std::string cut;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = vars_.find(folded);
    if (it != vars_.end() && it->second.type == CVAR_TYPE_STRING) {
      const std::string& list = it->second.value;
      for (std::size_t pos = 0; (pos = list.find_first_not_of(' ', pos)) != std::string::npos;) {
        // The last entry has no blank after it; the minimum turns npos into the end of the list.
        // Runs of blanks between entries produce no empty ones.
        const std::size_t end = std::min(list.find(' ', pos), list.size());
        entries.push_back(list.substr(pos, end - pos));
        pos = end;
      }
      cut = it->second.cutEntry;
    }
  }
  // The last entry is then only a fragment. A list kept as "alpha be" with the cut entry "beta"
  // returns just "alpha", and "beta" goes to cutOff.
  if (!cut.empty() && !entries.empty()) entries.pop_back();
  if (cutOff) *cutOff = cut;
  return entries;
}

int Console::GetIntVariable(const char* name) const {
  const std::string folded = FoldConsoleName(name);
  std::lock_guard<std::mutex> lock(lock_);
  auto it = vars_.find(folded);
  // An unknown name and a variable of another type both read as 0, so the cell is never read with
  // the wrong type.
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

// Reads the record and its cell, so the lock must be held. Strings are built without the fixed
// buffer and are not shortened by it.
std::string Console::ValueText(const std::string& name, const Record& v) {
  char text[512];
  switch (v.type) {
    case CVAR_TYPE_FLOAT:
      std::snprintf(text, sizeof text, "%f", static_cast<double>(*static_cast<const float*>(v.cell)));
      return text;
    case CVAR_TYPE_INT:
      std::snprintf(text, sizeof text, "%d", *static_cast<const std::int32_t*>(v.cell));
      return text;
    case CVAR_TYPE_BOOL:
      std::snprintf(text, sizeof text, "%d", *static_cast<const std::uint8_t*>(v.cell) ? 1 : 0);
      return text;
    case CVAR_TYPE_STRING:
      return "\"" + ShownString(name, v.value) + "\"";
  }
  return std::string();  // a type no caller should register
}

void Console::PrintVariables() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(lock_);
    lines.reserve(vars_.size());
    for (const auto& [name, v] : vars_) {
      char line[1024];
      // The second tab lines the values up with tab stops of 8: after two blanks a name of up to 5
      // letters ends before column 8, and a longer one is already past that stop.
      std::snprintf(line, sizeof line, "  %s\t%s= %s  (%s)%s%s%s", name.c_str(), name.size() <= 5 ? "\t" : "",
                    ValueText(name, v).c_str(), TypeName(v.type), (v.flags & CVAR_FLAG_READONLY) ? " (read-only)" : "",
                    (v.flags & CVAR_FLAG_DEBUG) ? " (debug)" : "", (v.flags & CVAR_FLAG_RULE) ? " (rule)" : "");
      lines.emplace_back(line);
    }
  }
  LogMessage("Console Variables:");
  for (const std::string& line : lines) LogMessage("%s", line.c_str());
  LogMessage("%s", "");
}

// Called with the lock held. False means that the password was refused and nothing changed; cut
// tells that a string lost text to the line limit.
bool Console::SetFromLine(const std::string& name, Record& v, const char* value, ConsoleLine& line, bool& cut) {
  cut = false;
  switch (v.type) {
    case CVAR_TYPE_FLOAT:
      *static_cast<float*>(v.cell) = std::strtof(value, nullptr);
      return true;
    case CVAR_TYPE_INT:
      *static_cast<std::int32_t*>(v.cell) = ConsoleAtoi(value);
      return true;
    // Only a number above 0 switches it on: "2" stores 1, while "-1" and "true" store 0.
    case CVAR_TYPE_BOOL:
      *static_cast<std::uint8_t*>(v.cell) = ConsoleAtoi(value) > 0 ? 1 : 0;
      return true;
    case CVAR_TYPE_STRING: {
      std::string text = StringValue(value, line);
      std::string entry;
      if (line.WasCut()) {
        const std::string whole = WholeStringValue(line.Whole());
        // Compared as values and not by length, so a line that lost only trailing blanks does not
        // count as cut.
        cut = whole != text;
        if (cut) entry = EntryCutBy(whole, text);
      }
      if (!StoreString(v, name, std::move(text))) return false;
      // Has to come after StoreString, which clears the field.
      v.cutEntry = std::move(entry);
      return true;
    }
  }
  return true;
}

// Takes the folded name. False means only that there is no such variable, so Execute goes on to
// the scripts; a shown, protected or refused one returns true and ends the line here.
bool Console::ApplyLine(const std::string& name, ConsoleLine& line) {
  // The line to log (or the refusal) is composed under the lock and written
  // after it, as is the change callback's call.
  enum class Outcome { kLog, kSet, kRefused } outcome;
  char shown[1024];
  ConsoleChangeCallback changed = nullptr;
  bool cut = false;
  std::size_t kept = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = vars_.find(name);
    if (it == vars_.end()) return false;
    Record& v = it->second;
    const char* value = line.NextWord();
    if (v.flags & CVAR_FLAG_DEBUG) {
      std::snprintf(shown, sizeof shown, "Unable to access variable '%s'. Debug mode required.", name.c_str());
      outcome = Outcome::kLog;
    } else if (!value || (v.flags & CVAR_FLAG_READONLY)) {
      // A name without a value is a question and shows the variable. A read-only one is shown as
      // well, and a value given for it is ignored.
      std::snprintf(shown, sizeof shown, "%s = %s  (%s%s)", name.c_str(), ValueText(name, v).c_str(), TypeName(v.type),
                    (v.flags & CVAR_FLAG_READONLY) ? ", read-only" : "");
      outcome = Outcome::kLog;
    } else {
      outcome = SetFromLine(name, v, value, line, cut) ? Outcome::kSet : Outcome::kRefused;
      changed = v.changed;
      // Noted under the lock for the message below; it matters only for strings, the one type that
      // can be cut.
      kept = v.value.size();
    }
  }
  switch (outcome) {
    case Outcome::kLog:
      LogMessage("%s", shown);
      break;
    case Outcome::kRefused:
      RefusePlaceholderLine();
      break;
    case Outcome::kSet:
      if (cut) {
        LogMessage("The value of '%s' was cut to %zu characters: a console line holds at most %zu.", name.c_str(),
                   kept, ConsoleLine::kMaxLength);
      }
      if (changed) changed();
      break;
  }
  return true;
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
  if (ApplyLine(word, line)) return;
  // The scripts get the whole line as it was given, however long.
  OfferToScripts(text, word);
}

// The reply is the caller's header, the number of rules in two bytes, low byte first, and then a
// name and a value for each rule, both with a length byte in front. The return value is the size
// built, whatever sendto answers.
std::size_t Console::SendRules(int socket, const std::uint8_t* header, std::size_t headerLength,
                               const sockaddr_in& requester) const {
  std::vector<std::uint8_t> reply(header, header + headerLength);
  auto putText = [&reply](const std::string& text) {
    // The length has to fit into its one byte, so longer texts are cut to 255 bytes.
    const std::size_t n = std::min<std::size_t>(text.size(), 255);
    reply.push_back(static_cast<std::uint8_t>(n));
    reply.insert(reply.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  };
  {
    std::lock_guard<std::mutex> lock(lock_);
    std::size_t count = 0;
    // Counted under the same lock as the loop that writes the rules, so the number sent matches
    // the entries after it; 300 rules would be sent as 44 and 1.
    for (const auto& entry : vars_) count += (entry.second.flags & CVAR_FLAG_RULE) != 0;
    reply.push_back(static_cast<std::uint8_t>(count & 0xFF));
    reply.push_back(static_cast<std::uint8_t>((count >> 8) & 0xFF));
    for (const auto& [name, v] : vars_) {
      if (!(v.flags & CVAR_FLAG_RULE)) continue;
      putText(name);
      // The raw value: a string without the quotes the show line adds.
      putText(v.type == CVAR_TYPE_STRING ? v.value : ValueText(name, v));
    }
  }
  sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&requester), sizeof requester);
  return reply.size();
}

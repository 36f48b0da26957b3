// The console: the server's registry of typed settings and its one entry for
// administrative text lines, whatever their source (configuration files, RCON,
// scripts). Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sockaddr_in;

enum ConsoleVarType : std::int32_t {
  CVAR_TYPE_FLOAT = 0,   // storage: float
  CVAR_TYPE_INT = 1,     // storage: std::int32_t
  CVAR_TYPE_BOOL = 2,    // storage: std::uint8_t holding 0 or 1
  CVAR_TYPE_STRING = 3,  // value kept by the console
};

constexpr std::uint32_t CVAR_FLAG_DEBUG = 1;     // neither shown nor set from a line
constexpr std::uint32_t CVAR_FLAG_READONLY = 2;  // a line shows it, never sets it
constexpr std::uint32_t CVAR_FLAG_RULE = 4;      // listed in the query rules reply

using ConsoleChangeCallback = void (*)();

// The built-in RCON password that the server refuses to run with.
inline constexpr const char* kRconPasswordPlaceholder = "fixmenow";

struct ConsoleVariableInfo {
  ConsoleVarType type;
  std::uint32_t flags;
};

// The splitting state of one executed line, handed on to the command that the
// line names so that it takes its arguments from the same text. Words end at
// blanks only; a tab is part of a word.
class ConsoleLine {
 public:
  static constexpr std::size_t kMaxLength = 255;

  explicit ConsoleLine(const char* line);  // works on a copy cut to kMaxLength

  // The line as given, and whether the copy is shorter.
  const char* Whole() const { return whole_; }
  bool WasCut() const { return cut_; }

  // The next blank-separated word, or nullptr when only blanks remain.
  const char* NextWord();
  // Everything after the blank that ended the last word, unsplit, or nullptr
  // when nothing follows it.
  const char* Rest();

 private:
  char text_[kMaxLength + 1];
  std::size_t length_;
  std::size_t pos_ = 0;
  const char* whole_;
  bool cut_;
};

class Console {
 public:
  static constexpr std::size_t kMaxNameLength = 255;

  Console() = default;
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::optional<ConsoleVariableInfo> FindVariable(const char* name) const;

  // Registers a variable over caller-owned storage, which must outlive the
  // console; for CVAR_TYPE_STRING storage is the initial text (or nullptr).
  // The change callback runs once now, before the name is in the registry.
  void AddVariable(const char* name, ConsoleVarType type, std::uint32_t flags, void* storage,
                   ConsoleChangeCallback changed);
  void AddStringVariable(const char* name, std::uint32_t flags, const char* initial,
                         ConsoleChangeCallback changed);
  void ModifyVariableFlags(const char* name, std::uint32_t flags);

  // Getters answer ""/0 for an unknown name or a variable of another type;
  // setters ignore those and never call the change callback.
  std::string GetStringVariable(const char* name) const;
  void SetStringVariable(const char* name, const char* text);
  int GetIntVariable(const char* name) const;
  void SetIntVariable(const char* name, int value);
  int GetBoolVariable(const char* name) const;
  // A string value as a list of blank-separated entries (`filterscripts`,
  // `plugins`). An entry that the cut of an over-long line went through is
  // left out and given in `cutOff` as the line held it (empty otherwise): a
  // cut-off name would name something else.
  std::vector<std::string> GetListVariable(const char* name, std::string* cutOff) const;

  // The `varlist` listing.
  void PrintVariables();

  // Runs one console line: a command, else a variable to show or set, else
  // the scripts' offer.
  void Execute(const char* line);

  // The query rules reply: the request's header, a 16-bit count, then per
  // rule variable in name order its name and value text, each behind an 8-bit
  // length (cut to 255). One datagram on `socket` to `requester`; returns its size.
  std::size_t SendRules(int socket, const std::uint8_t* header, std::size_t headerLength,
                        const sockaddr_in& requester) const;

  // From now on refuse to set `rcon_password` to the placeholder (the start-up
  // check only runs once).
  void RefuseRconPlaceholder() { refusePlaceholder_ = true; }

 private:
  struct Record {
    ConsoleVarType type;
    std::uint32_t flags;
    void* cell;         // float, int and bool
    std::string value;  // string
    ConsoleChangeCallback changed;
    std::string cutEntry;  // string: the entry the last line's cut went through
  };

  // Inserts the record under the folded name unless that name exists; the
  // change callback runs first, with no lock held.
  void Register(const char* name, Record record);
  // The show or set step of a line whose first word names a variable; false
  // when no variable has that name.
  bool ApplyLine(const std::string& name, ConsoleLine& line);
  // Sets the value from the line's value word (and, for a string, what
  // follows it) under the lock; false when the placeholder is refused. `cut`:
  // the line was cut inside the string value.
  bool SetFromLine(const std::string& name, Record& record, const char* value, ConsoleLine& line, bool& cut);
  // Sets a string value under the lock; false when the placeholder is refused.
  bool StoreString(Record& record, const std::string& name, std::string value);
  // The value as the show line and `varlist` print it.
  static std::string ValueText(const std::string& name, const Record& record);

  mutable std::mutex lock_;
  std::map<std::string, Record> vars_;
  std::atomic<bool> refusePlaceholder_{false};
};

// Lower-cases 'A'..'Z' of the name's first 255 characters.
std::string FoldConsoleName(const char* name);

// atoi rules (leading blanks, sign, digits, else 0); out-of-range values saturate.
int ConsoleAtoi(const char* text);

// Removes trailing blanks and tabs in place.
void TrimTrailingBlanks(char* text);

// The process-wide console; nullptr before it is created and after shutdown.
void SetConsole(Console* console);
Console* GetConsole();

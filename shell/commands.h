// The fixed table of console commands. A line's first word is looked up here
// before the variables, so a command shadows a variable of the same name.
#pragma once

#include <cstddef>
#include <cstdint>

class Console;
class ConsoleLine;

// Runs with the console that executes the line and the line's splitting state.
using ConsoleCommandHandler = void (*)(Console& console, ConsoleLine& line);

struct ConsoleCommand {
  const char* name;
  std::uint32_t flags;  // CVAR_FLAG_DEBUG refuses the command
  ConsoleCommandHandler handler;
};

inline constexpr std::size_t kConsoleCommandCount = 20;
extern const ConsoleCommand kConsoleCommands[kConsoleCommandCount];

// The first row whose name matches the word regardless of case, or nullptr.
const ConsoleCommand* FindConsoleCommand(const char* word);

// True when the text splits at '.' into exactly four non-empty parts, each
// reading (atoi rules) as 0..255. "*" reads as 0.
bool IsValidIpMask(const char* text);

// Runs "<name>.cfg": every line that begins with a variable name is executed.
// Only the first 1023 characters of a line count; reading ends after 16 MiB or
// a million lines, and as soon as a stop is requested.
void ExecConfigFile(Console& console, const char* name);

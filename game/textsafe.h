// Player text on its way into the log: control bytes become blanks so that a
// line feed in a chat line can never forge further log lines.
#pragma once

#include <string>

inline std::string LogSafe(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  return out;
}

/*
 * Checks, searches and rewrites zero-terminated byte strings in place, without allocating, and
 * probes whether a file opens.
 */
#include "shell/text.h"

#include <cstdio>

bool HasInvalidNickChars(const char* text) {
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '[' || c == ']' || c == '_';
    if (!ok) return true;
  }
  return false;
}

void ReplacePercent(char* text) {
  for (char* p = text; *p; ++p) {
    if (*p == '%') *p = '#';
  }
}

char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Tries each position whose first letter matches; if the text ends before the pattern does, that
// position fails. Searching "Hello" for "LL" returns a pointer to "llo".
const char* FindNoCase(const char* text, const char* pattern) {
  if (!text || !pattern || !*pattern) return nullptr;
  const char first = ToUpperAscii(*pattern);
  for (const char* p = text; *p; ++p) {
    if (ToUpperAscii(*p) != first) continue;
    const char* a = p;
    const char* b = pattern;
    while (*a && *b && ToUpperAscii(*a) == ToUpperAscii(*b)) {
      ++a;
      ++b;
    }
    if (!*b) return p;
  }
  return nullptr;
}

bool FileExists(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

void BlankControlCharacters(char* text) {
  for (char* p = text; *p; ++p) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20 without
    // this cast.
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 || byte == 0x7F) *p = ' ';
  }
}

// Small byte-text helpers shared by the server's subsystems. Texts are plain
// zero-terminated byte strings; nothing here keeps state.
#pragma once

// True when the text holds a byte outside 0-9, A-Z, a-z, '[', ']' and '_'.
bool HasInvalidNickChars(const char* text);

// Turns every '%' into '#', in place, so player text can never act as a format.
void ReplacePercent(char* text);

// 'a'..'z' to 'A'..'Z'; every other byte unchanged.
char ToUpperAscii(char c);

// First occurrence of pattern in text, letters compared without case; nullptr
// when absent or when the pattern is empty.
const char* FindNoCase(const char* text, const char* pattern);

// True when the file can be opened for reading.
bool FileExists(const char* path);

// Turns bytes below 0x20 and 0x7F into blanks, in place, so outside text
// cannot start a line of its own in the log or a file.
void BlankControlCharacters(char* text);

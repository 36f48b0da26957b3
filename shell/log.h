// The server log: "server_log.txt" in the working directory, optionally mirrored
// to standard output, and echoed to whoever issued the console line being run.
#pragma once

// Formats one line of at most 511 characters (longer text is cut) and writes it.
// Callable from any thread; lines of different threads never interleave.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For a refusal to start: the line is logged and written to standard error as
// well, since the log reaches standard output only with `output` 1.
void LogRefusal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens "server_log.txt" for appending, closing a file that is already open
// first, and logs the "Loaded"/"Reloaded" block (or the failure line, which
// also goes to standard error: an operator would not see it otherwise).
void LoadLogFile();

// Closes the log file; later lines reach only standard output and the echo.
void CloseLogFile();

// Test hook: receives every formatted line (after the cut, without stamp or
// newline) under the log lock. nullptr removes it.
using LogSink = void (*)(void* context, const char* line);
void SetLogSink(LogSink sink, void* context);

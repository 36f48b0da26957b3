// The ban list: the network kit's banned address masks, mirrored in the file
// "vurk.ban" of the working directory so that bans survive a restart. Every
// function may run on any thread; the file is touched by one at a time.
#pragma once

class RakServerInterface;

inline constexpr const char* kBanFileName = "vurk.ban";
inline constexpr const char* kBanTempFileName = "vurk.ban.temp";

// Replaces the kit's list, in one step, by the first word of every line of the
// file that is neither empty nor a '#' comment; a missing file leaves the list
// empty and logs nothing.
void LoadBanList(RakServerInterface& peer);

// Bans the mask in the kit at once, then appends "address [time] name - reason"
// to the file. Control characters in the name and reason become blanks so the
// line stays one line.
void AddBan(RakServerInterface& peer, const char* name, const char* address, const char* reason);

// Lifts the mask in the kit and drops every file line whose first word is the
// mask. The file is rewritten through the temporary file and replaced only
// once the new one is complete on disk.
void RemoveBan(RakServerInterface& peer, const char* address);

// The ban file's writes beside an operator who appends lines to it meanwhile.
#pragma once

#include <string>

namespace banbench {

// Runs both cases `runs` times against the server at `server` and prints, per
// run, how many of the operator's lines were lost and how many cut or glued.
// Returns the process status: 0 when no line was lost or broken.
int RunBeside(const std::string& server, int runs);

}  // namespace banbench

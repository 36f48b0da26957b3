// Fills and clears the script host's table of core entries.
#pragma once

void InstallScriptLink();
void RemoveScriptLink();

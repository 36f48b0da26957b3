// The steps through which main constructs, drives and destroys the server
// core (each a ServerHooks entry). They take the server lock themselves.
#pragma once

// Constructs the core and makes it reachable once its constructor returned;
// false when the process must end with status 1.
bool CreateCore();
void InitCore();     // the pools, the filter scripts, the first game mode
void ProcessCore();  // one pass
void EndGameMode();  // after a game-mode change request
void DestroyCore();

// The shell's table of core entries (filled by CreateCore, cleared by
// DestroyCore).
void InstallCoreLink();
void RemoveCoreLink();

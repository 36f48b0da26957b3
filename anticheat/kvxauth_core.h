// The server's one anti-cheat component, tied to the server core.
#pragma once

// Plugs the component into the core's anti-cheat table; call once before the
// core is constructed.
void InstallKvxAuth();

// The run of the service handler under the service manager or in the console.
#pragma once

#include <string_view>

namespace sv {

struct Server;

// InitServer, the "starting" event-log entry, then the handler under the console runner
// (console) or the service manager; returns when the handler has returned.
void runService(Server& server, std::string_view name, bool console);

// The two halves as the handler sees them.
void initializeWindowsService(Server& server);  // InitServer
void runWindowsService(Server& server);         // StartServer, then "Service Running"
void stopWindowsService(Server& server);        // StopServer

}  // namespace sv

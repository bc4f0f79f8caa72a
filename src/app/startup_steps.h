// One function per start-up step that belongs to another subsystem. InitServer and StartServer
// call them in their fixed order and log around them; each step calls into its subsystem.
#pragma once

#include "core/error.h"

namespace sv {

struct Server;

// InitServer, in this order. The data file steps keep a file that exists but does not load aside
// as "<file>.damaged-<UTC time>", with a warning, so that the next save cannot overwrite it.
void removeStaleTempFilesStep(Server& server);  // the temporary files of saves cut short
Error initializeSettingsStep(Server& server);
void logSettingsStep(Server& server);  // the settings record's text form, at info
void initializeProfileStep(Server& server);
Error initializeCustomBlocklistStep(Server& server);
Error initializeExternalBlocklistStep(Server& server);
Error initializeExceptionsStep(Server& server);
Error initializeExternalExceptionsStep(Server& server);
void initializeLocalNamesStep(Server& server);  // also starts watching the hosts files
void initializeHistoryStep(Server& server);
void initializeQueryLogStep(Server& server);  // its writer thread opens (or starts) the file
void initializeNameServerStep(Server& server);
void initializeBlocklistSourcesStep(Server& server);
void initializeStatusStep(Server& server);
void initializeApiTokensStep(Server& server);
// The backup parts over the objects above, and the follower (not pulling yet).
void initializeBackupsStep(Server& server);

// StartServer, in this order, on the calling thread; only the update scheduler's body runs on
// a thread of its own until StopServer. The web admin and the block server serve on the shared
// HTTP loop (started with the web admin), the listeners on the DNS workers.
void startWebAdminStep(Server& server);
void startBlockServerStep(Server& server);
void startCacheServStep(Server& server);
void startBlocklistUpdateSchedulerStep(Server& server);
void startFollowerStep(Server& server);  // its own thread; pulls only while set to follow
void startUDP4NameServerStep(Server& server);
void startUDP6NameServerStep(Server& server);
void startTCP4NameServerStep(Server& server);
void startTCP6NameServerStep(Server& server);
Error initializeBlocklistStep(Server& server);

// StopServer, in this order (the reverse of the start).
void stopNameServerStep(Server& server);                // the four listeners, answers in flight, workers
void stopFollowerStep(Server& server);                  // cancels a pull in progress, joins
void stopBlocklistUpdateSchedulerStep(Server& server);  // cancels a run in progress, joins
void stopCacheServStep(Server& server);
void stopBlockServerStep(Server& server);
void stopWebAdminStep(Server& server);  // then the HTTP loop, and both HTTP servers are destroyed
void stopLocalNamesStep(Server& server);  // the hosts files' watcher
void stopApiTokensStep(Server& server);   // writes the tokens' last use
void stopQueryLogStep(Server& server);    // after every part that hands it rows or reads it

}  // namespace sv

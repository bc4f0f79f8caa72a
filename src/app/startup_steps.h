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
void initializeHistoryStep(Server& server);
void initializeNameServerStep(Server& server);
void initializeBlocklistSourcesStep(Server& server);
void initializeStatusStep(Server& server);

// StartServer, in this order. The start*Step thread bodies run on threads of their own and
// block for the life of the process; startCacheServStep and initializeBlocklistStep run on the
// calling thread.
void startWebAdminStep(Server& server);
void startBSServStep(Server& server);
void startCacheServStep(Server& server);
void startBlocklistUpdateSchedulerStep(Server& server);
void startUDP4NameServerStep(Server& server);
void startUDP6NameServerStep(Server& server);
void startTCP4NameServerStep(Server& server);
void startTCP6NameServerStep(Server& server);
Error initializeBlocklistStep(Server& server);

}  // namespace sv

// The start-up steps of the other subsystems. A step whose subsystem is not wired in yet does
// nothing, so the sequence around it still runs in its order.
#include "app/startup_steps.h"

#include "app/server.h"

namespace sv {

Error initializeSettingsStep(Server&) { return {}; }
void logSettingsStep(Server&) {}
void initializeProfileStep(Server&) {}
Error initializeCustomBlocklistStep(Server&) { return {}; }
Error initializeExternalBlocklistStep(Server&) { return {}; }
Error initializeExceptionsStep(Server&) { return {}; }
Error initializeExternalExceptionsStep(Server&) { return {}; }
void initializeHistoryStep(Server&) {}
void initializeNameServerStep(Server&) {}
void initializeStatusStep(Server&) {}

void startWebAdminStep(Server&) {}
void startBSServStep(Server&) {}
void startCacheServStep(Server&) {}
void startBlocklistUpdateSchedulerStep(Server&) {}
void startUDP4NameServerStep(Server&) {}
void startUDP6NameServerStep(Server&) {}
void startTCP4NameServerStep(Server&) {}
void startTCP6NameServerStep(Server&) {}
Error initializeBlocklistStep(Server&) { return {}; }

}  // namespace sv

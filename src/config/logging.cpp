// Set-up of the process-wide logger from the configuration.
#include <cstdio>

#include "config/config.h"
#include "core/log.h"

namespace sv {

Error initializeLogging(const Config& config) {
    Error e = Logger::global().setup(config.logLevel(), config.logsPath());
    if (e) {
        std::fwrite(e.message().data(), 1, e.message().size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return e;
}

}  // namespace sv

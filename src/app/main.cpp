// The sorvanta program.
#include <cstdio>
#include <cstdlib>

#include "app/commands.h"

int main(int argc, char** argv) {
    int status = sv::sorvantaMain(argc, argv);
    // The server threads are never stopped or joined: the process ends here. Running the static
    // destructors while they still serve would pull objects (error categories, the logger's
    // statics) from under them.
    std::fflush(nullptr);
    std::_Exit(status);
}

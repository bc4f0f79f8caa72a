// The sorvanta program.
#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/commands.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Blocks of a megabyte and more (a blocklist's arena and table) come straight from the
    // system: growing one remaps its pages instead of copying them, and freeing one gives the
    // memory back. glibc would otherwise raise this threshold after the first large free and
    // serve later ones from its heap, where a growing blocklist briefly exists twice.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    // Every thread of the run has been joined by now: the process ends normally.
    return sv::sorvantaMain(argc, argv);
}

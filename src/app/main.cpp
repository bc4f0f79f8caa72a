// The sorvanta program.
#include "app/commands.h"

int main(int argc, char** argv) { return sv::sorvantaMain(argc, argv); }

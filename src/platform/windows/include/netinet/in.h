// Windows: the socket names the portable code includes by their POSIX header come from Winsock.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>

// Included first in every file of the Windows build: the few POSIX names the portable code uses
// on file descriptors, mapped to the C runtime's own.
#pragma once
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

// Not inherited by child processes, and no newline translation: data files are bytes.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif

// _commit flushes the file's buffers to the disk (FlushFileBuffers).
static inline int fsync(int fd) { return _commit(fd); }

// Files carry access lists, not modes: a new file takes its folder's.
static inline int fchmod(int, unsigned) { return 0; }

#ifdef __cplusplus
// No symbolic links among the data files here: lstat is stat.
inline int lstat(const char* path, struct stat* st) { return stat(path, st); }
inline int mkdir(const char* path, unsigned) { return _mkdir(path); }
#endif
#endif

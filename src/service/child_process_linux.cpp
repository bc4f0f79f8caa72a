// Child processes through posix_spawn, both output pipes drained together so neither can fill.
#include "service/child_process_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The child inherits this process's environment unchanged through `environ`, which is passed to
// posix_spawnp.
extern char** environ;

namespace sv::service {

namespace {

Error failure(const std::string& program, int err) {
    return Error("run " + program + ": " + std::strerror(err));
}

// Closes whichever ends are open and resets both to -1. A pipe whose pipe2 call never succeeded is
// still {-1, -1}, so calling this on it does nothing.
void closeBoth(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
    fds[0] = fds[1] = -1;
}

}  // namespace

Result<ProgramOutput> runProgram(const std::vector<std::string>& argv) {
    Result<ProgramOutput> r;
    if (argv.empty()) {
        r.error = Error("run: no program");
        return r;
    }
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of every spawned program; the child gets its ends only
    // through the dup2 actions below, whose duplicates are not close-on-exec. If only the second
    // pipe2 fails, the closeBoth calls close the first pipe and skip the -1s.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        r.error = failure(argv[0], errno);
        closeBoth(outPipe);
        closeBoth(errPipe);
        return r;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    // The child starts with default signal handling and nothing blocked, whatever this process
    // has arranged for its own signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, which is why rc, not errno,
    // is passed to failure.
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's write ends are closed before reading so that each read reaches end of file once
    // the child's copies are closed; an open copy here would keep the loop below waiting forever.
    if (rc != 0) {
        r.error = failure(argv[0], rc);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return r;
    }

    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.value.out, &r.value.err};
    int open = 2;
    // Both pipes are read in one poll loop so a child that fills its stderr pipe while stdout is
    // being read cannot stall. `open` counts the pipes not yet at end of file.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // A read of 0 is end of file; any error other than EINTR also retires that pipe,
            // keeping what was already read.
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Descriptors are still open here only when poll failed with an error other than EINTR; the
    // collected output is then partial.
    for (pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);

    int status = 0;
    // Retries on EINTR until the child is reaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            r.error = failure(argv[0], errno);
            return r;
        }
    }
    // Example: a child killed by SIGKILL (9) gives 137; one that exits with 3 gives 3.
    r.value.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace sv::service

// Runs the real sorvanta program as a child process with a private data root, free ports and
// captured output. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/temp_dir.h"

extern char** environ;

namespace sv::testing {

// Polls the file at `path` until it holds `text`, at most `limit`.
inline bool waitForFileText(const std::string& path, const std::string& text, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readAll(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class Program {
public:
    // Starts `args` (args[0] is the program) with SystemDrive set to `systemDrive` and the
    // NAME=value entries of `extraEnv`, stdin from /dev/null, and none of the variables that mark
    // a service manager's child.
    Program(const std::vector<std::string>& args, const std::string& systemDrive,
            const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("INVOCATION_ID=", 0) == 0 || v.rfind("NOTIFY_SOCKET=", 0) == 0 ||
                v.rfind("SystemDrive=", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("SystemDrive=" + systemDrive);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<char*> argv, envp;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }

    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (outFd_ >= 0) ::close(outFd_);
        if (errFd_ >= 0) ::close(errFd_);
    }

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads output until standard output holds `text`; false when the time runs out or the
    // program closed its output first.
    bool waitForOutput(const std::string& text, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_.find(text) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // Waits for the end of the program and returns its wait status; -1 when the time ran out
    // (the program is then killed).
    int wait(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (readSome(deadline)) {
        }
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return status;
            }
            ::usleep(10000);
        }
        return -1;
    }

private:
    // One round of reading both pipes; false at end of output or past the deadline.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (outFd_ < 0 && errFd_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            int& fd = i == 0 ? outFd_ : errFd_;
            if (n <= 0) {
                ::close(fd);
                fd = -1;
            } else {
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool exited_ = false;
    std::string out_, err_;
};

}  // namespace sv::testing

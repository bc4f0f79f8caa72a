// Port owners on Linux: the socket inodes in /proc/net, then the process whose descriptors link to one.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/file.h"
#include "core/port_owner.h"
#include "core/text.h"

namespace sv {
namespace {

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string readLink(const std::string& path) {
    char buf[256];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// "socket:[12345]" -> 12345; 0 for anything else.
uint64_t socketInode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!startsWith(link, prefix) || !endsWith(link, "]")) return 0;
    std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    uint64_t inode = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    return ec == std::errc() && end == digits.data() + digits.size() ? inode : 0;
}

// True when one of the process's descriptors is one of the sockets. A process whose descriptors
// cannot be read (another user's, without the rights) is passed over.
bool holdsOneOf(const std::string& pid, const std::vector<uint64_t>& inodes) {
    const std::string dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) return false;
    bool found = false;
    while (dirent* e = ::readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        uint64_t inode = socketInode(readLink(dir + "/" + e->d_name));
        if (inode && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// The command name; the kernel cuts it at 15 characters, so a longer program name comes from
// the executable's path when that starts the same.
std::string processName(const std::string& pid) {
    std::string name(trimSpace(readFile("/proc/" + pid + "/comm").value));
    if (name.size() == 15) {
        std::string exe = readLink("/proc/" + pid + "/exe");
        std::string base = exe.substr(exe.find_last_of('/') + 1);
        if (startsWith(base, name)) name = base;
    }
    return name;
}

}  // namespace

ErrorKind bindErrorKind(int systemError) {
    // EACCES stays a plain failure: on Linux it means a port below 1024 without the right to it.
    return systemError == EADDRINUSE ? ErrorKind::AddressInUse : ErrorKind::Network;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::vector<PortOwner> findPortOwners(PortTransport transport, uint16_t port) {
    std::vector<uint64_t> inodes;
    const bool udp = transport == PortTransport::Udp;
    for (const char* table : {udp ? "/proc/net/udp" : "/proc/net/tcp", udp ? "/proc/net/udp6" : "/proc/net/tcp6"}) {
        Result<std::string> text = readFile(table);
        if (text.error) continue;
        for (uint64_t inode : socketInodesOnPort(text.value, port, transport)) inodes.push_back(inode);
    }
    std::vector<PortOwner> owners;
    if (inodes.empty()) return owners;
    DIR* proc = ::opendir("/proc");
    if (!proc) return owners;
    while (dirent* e = ::readdir(proc)) {
        std::string pid = e->d_name;
        if (!allDigits(pid) || !holdsOneOf(pid, inodes)) continue;
        owners.push_back(PortOwner{static_cast<uint32_t>(std::stoul(pid)), processName(pid)});
    }
    ::closedir(proc);
    return owners;
}

}  // namespace sv

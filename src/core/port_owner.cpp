// The port owner texts and the /proc/net reader (the look-ups are in port_owner_linux.cpp and
// port_owner_windows.cpp).
#include "core/port_owner.h"

#include <algorithm>
#include <charconv>

namespace sv {
namespace {

// TCP states of /proc/net/tcp: a listener, and a socket bound but neither listening nor connected.
constexpr unsigned kTcpListen = 0x0A;
constexpr unsigned kTcpClose = 0x07;

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <class T>
bool parseWhole(std::string_view text, T& out, int base) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string ownerText(const PortOwner& owner) {
    std::string pid = "pid " + std::to_string(owner.pid);
    return owner.name.empty() ? pid : owner.name + ", " + pid;
}

}  // namespace

std::vector<uint64_t> socketInodesOnPort(std::string_view text, uint16_t port, PortTransport transport) {
    std::vector<uint64_t> inodes;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
        std::vector<std::string_view> f = words(line);
        if (f.size() < 10) continue;
        size_t colon = f[1].rfind(':');
        unsigned localPort = 0, state = 0;
        uint64_t inode = 0;
        if (colon == std::string_view::npos || !parseWhole(f[1].substr(colon + 1), localPort, 16) ||
            !parseWhole(f[3], state, 16) || !parseWhole(f[9], inode, 10))
            continue;
        if (localPort != port || inode == 0) continue;
        if (transport == PortTransport::Tcp && state != kTcpListen && state != kTcpClose) continue;
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
    }
    return inodes;
}

std::string portInUseText(uint16_t port, const std::vector<PortOwner>& owners, uint32_t self) {
    std::string text = "port " + std::to_string(port) + " is in use by ";
    std::string others;
    bool selfHolds = false;
    for (const PortOwner& owner : owners) {
        if (owner.pid == 0) continue;  // a socket whose owner the system does not know
        if (owner.pid == self) {
            selfHolds = true;
            continue;
        }
        if (!others.empty()) others += "; ";
        others += ownerText(owner);
    }
    // Two listeners of ours given the same port (BlockServerListen and HttpListen, say).
    if (others.empty() && selfHolds) return text + "another listener of this program";
    text += "another program";
    if (!others.empty()) text += " (" + others + ")";
    return text;
}

Error explainBindFailure(Error error, PortTransport transport, uint16_t port) {
    if (!error.is(ErrorKind::AddressInUse) && !error.is(ErrorKind::AccessDenied)) return error;
    std::vector<PortOwner> owners = findPortOwners(transport, port);
    // A refusal is only put down to another program when one is seen holding the port (on
    // Windows a port held exclusively, or by another account, is refused rather than "in use").
    if (error.is(ErrorKind::AccessDenied) && owners.empty()) return error;
    return Error(portInUseText(port, owners, currentProcessId()), error.kind());
}

}  // namespace sv

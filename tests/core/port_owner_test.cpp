// Who holds a port: the /proc/net reader on a fixture, the look-up against a real holder, and
// the texts a listener's failure gets.
#include "core/port_owner.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/net.h"

namespace sv {
namespace {

// Port 53 is 0035, 8053 is 1F75. Lines as the kernel writes them, and a few that must not count.
const char* const kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  275: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 18762 2 0000000000000000 0\n"
    "  276: 0100007F:0035 0A00000B:E1A2 01 00000000:00000000 00:00000000 00000000     0        0 18763 2 0000000000000000 0\n"
    "  277: 0100007F:1F75 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 18764 2 0000000000000000 0\n"
    "  278: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 0 2 0000000000000000 0\n"
    "  279: 00000000:00ZZ 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 18765 2\n"
    "  280: 00000000:0035 00000000:0000 07\n";
// The IPv6 local address is 32 hex digits, but the port after the colon is read the same way as
// for IPv4, so this single entry is expected to count for port 53.
const char* const kUdp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "   12: 00000000000000000000000000000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 20001 2 0000000000000000 0\n";
// The fourth column is the kernel's TCP state: 0A listen, 01 established, 07 close, 06 time-wait.
// Port 0035 appears as the local port in entries 0 to 2 and only as the remote port in entry 3.
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 30001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:0035 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 30002 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 30003 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0100007F:C350 0100007F:0035 06 00000000:00000000 03:00000F9F 00000000     0        0 0 3 0000000000000000\n";

// The fixture text is handed straight to socketInodesOnPort, so these cases never read the
// machine's own /proc files and give the same result everywhere.
TEST(PortOwner, ProcNetLinesOnThePortAreFound) {
    struct Case {
        const char* name;
        const char* text;
        uint16_t port;
        PortTransport transport;
        std::vector<uint64_t> inodes;
    };
    // For TCP the state decides: 30002 is established with 0035 as its local port and is still
    // left out. For UDP, entry 276 is connected (state 01, non-zero remote) and still counts.
    const std::vector<Case> cases = {
        // Bound and connected UDP sockets hold the port; inode 0, bad and short lines do not count.
        {"udp", kUdp, 53, PortTransport::Udp, {18762, 18763}},
        {"udp other port", kUdp, 8053, PortTransport::Udp, {18764}},
        {"udp6", kUdp6, 53, PortTransport::Udp, {20001}},
        // A listener and a bound socket hold it; a connection from or to it does not.
        {"tcp", kTcp, 53, PortTransport::Tcp, {30001, 30003}},
        {"nobody", kTcp, 54, PortTransport::Tcp, {}},
        {"empty", "", 53, PortTransport::Udp, {}},
    };
    for (const Case& c : cases) {
        // Whole vectors are compared, so inodes must come back in the order their lines appear,
        // each one once.
        EXPECT_EQ(socketInodesOnPort(c.text, c.port, c.transport), c.inodes) << c.name;
    }
}

// A real socket is held here. The loop expects exactly one owner on holder.port() for both UDP and
// TCP, so the holder must take that port for both transports and nothing else may share it.
TEST(PortOwner, TheProgramHoldingAPortIsNamed) {
    sv::testing::PortHolder holder;
    ASSERT_GT(holder.port(), 0);
    // The name must equal the holding process's name as the lookup reports it.
    const PortOwner held{static_cast<uint32_t>(holder.pid()), "test_port_owner"};
    for (PortTransport transport : {PortTransport::Udp, PortTransport::Tcp}) {
        std::vector<PortOwner> owners = findPortOwners(transport, static_cast<uint16_t>(holder.port()));
        ASSERT_EQ(owners.size(), 1u);
        EXPECT_EQ(owners[0].pid, held.pid);
        EXPECT_EQ(owners[0].name, held.name);
    }
    const uint16_t port = static_cast<uint16_t>(holder.port());
    // The expected text calls the holder another program, so explainBindFailure must not take
    // holder.pid() for its own pid when it filters owners.
    EXPECT_EQ(explainBindFailure(Error("Address already in use", bindErrorKind(EADDRINUSE)), PortTransport::Udp, port)
                  .message(),
              "port " + std::to_string(port) + " is in use by another program (test_port_owner, pid " +
                  std::to_string(holder.pid()) + ")");
}

TEST(PortOwner, FailureTexts) {
    struct Case {
        std::vector<PortOwner> owners;
        std::string text;
    };
    // Owners with this pid are left out of the list. When they are the only ones, the text changes
    // to "another listener of this program".
    const uint32_t self = 100;
    // Pid 0 owners are dropped: {0}, {7} lists only pid 7, and {0} alone falls back to the bare
    // sentence. An empty name leaves just "pid 7". Several owners keep their order and are joined
    // with "; ".
    const std::vector<Case> cases = {
        {{}, "port 53 is in use by another program"},
        {{{1234, "dnsmasq"}}, "port 53 is in use by another program (dnsmasq, pid 1234)"},
        {{{7, ""}}, "port 53 is in use by another program (pid 7)"},
        {{{0, ""}, {7, "named"}}, "port 53 is in use by another program (named, pid 7)"},
        {{{0, ""}}, "port 53 is in use by another program"},
        {{{self, "sorvanta"}, {1234, "dnsmasq"}, {99, "named"}},
         "port 53 is in use by another program (dnsmasq, pid 1234; named, pid 99)"},
        {{{self, "sorvanta"}}, "port 53 is in use by another listener of this program"},
    };
    for (const Case& c : cases) EXPECT_EQ(portInUseText(53, c.owners, self), c.text);

    // Errors that are not about a taken port keep their text; so does a refusal with no holder seen.
    EXPECT_EQ(bindErrorKind(EADDRINUSE), ErrorKind::AddressInUse);
    EXPECT_EQ(bindErrorKind(EACCES), ErrorKind::Network);
    const int freePort = sv::testing::freePort();
    ASSERT_GT(freePort, 0);
    // The three errors carry the Network kind, the kind Error gives by default, and AccessDenied.
    // Each must come back with both message and kind unchanged.
    for (const Error& e : {Error("Permission denied", ErrorKind::Network), Error("invalid port"),
                           Error("An attempt was made to access a socket", ErrorKind::AccessDenied)}) {
        // Nothing holds freePort, so any owner look-up finds nobody and the result does not depend
        // on other sockets on the machine.
        Error out = explainBindFailure(e, PortTransport::Tcp, static_cast<uint16_t>(freePort));
        EXPECT_EQ(out.message(), e.message());
        EXPECT_EQ(out.kind(), e.kind());
    }
}

}  // namespace
}  // namespace sv

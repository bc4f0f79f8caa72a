// sd_notify datagrams, written directly (no libsystemd).
#include "service/notify_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "service/systemd_manager_linux.h"

namespace sv::service {

Result<std::unique_ptr<ServiceNotifier>> ServiceNotifier::open(std::string_view address) {
    Result<std::unique_ptr<ServiceNotifier>> r;
    // Only a path or an abstract "@name" of at least two characters is accepted.
    if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) {
        r.error = Error("unsupported notify socket address: " + std::string(address));
        return r;
    }
    // This keeps the address below sizeof(sun_path), so the copy in send always fits.
    if (address.size() >= sizeof(sockaddr_un::sun_path)) {
        r.error = Error("notify socket address too long: " + std::string(address));
        return r;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        r.error = Error(std::string("notify socket: ") + std::strerror(errno));
        return r;
    }
    std::string raw(address);
    // For the abstract namespace, the '@' becomes the leading NUL. No terminator is added, and
    // send passes exactly these bytes.
    if (raw[0] == '@') raw[0] = '\0';
    r.value.reset(new ServiceNotifier(fd, std::move(raw)));
    return r;
}

ServiceNotifier::~ServiceNotifier() { ::close(fd_); }

Error ServiceNotifier::send(std::string_view message) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    // The length is the header plus the address bytes and no terminator. For an abstract name, any
    // extra byte would become part of the name: "@notify" gives 7 path bytes.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    ssize_t n;
    do {
        // The socket is unconnected, so each datagram carries the address. MSG_NOSIGNAL stops a
        // failed send from raising SIGPIPE, and EINTR retries.
        n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error(std::string("notify: ") + std::strerror(errno));
    return {};
}

std::string notifyMessage(const platform::ServiceStatus& status) {
    std::string m;
    // Only Running and StopPending add a key line. The STATUS line always comes last, with no
    // trailing newline.
    if (status.State == platform::svc::Running) m += "READY=1\n";
    if (status.State == platform::svc::StopPending) m += "STOPPING=1\n";
    m += "STATUS=";
    m += statusText(status.State);
    return m;
}

}  // namespace sv::service

/*
 * Puts the process into a network namespace of its own and later reports whether that held. The
 * entry leaves its outcome in entryFailure, which the later check reads before it looks at any
 * interface, so the entry has to run first. Failures travel as text, and an absent value means
 * success.
 */
#include "testing/loopback_namespace.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kadro::testing {

namespace {

// Starts out set, so a program that skipped the entry gets a failure and not a pass.
std::optional<std::string> entryFailure = std::string("the namespace was never entered");

std::string systemError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::optional<std::string> bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return systemError("socket");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::optional<std::string> failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
        failure = systemError("reading the flags of lo");
    } else {
        // The write replaces the whole set of flags, so the ones just read are kept and only
        // IFF_UP is added.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) < 0) {
            failure = systemError("bringing lo up");
        }
    }
    ::close(fd);
    return failure;
}

}  // namespace

void enterLoopbackNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        entryFailure = systemError("unshare(CLONE_NEWNET)") + " (needs root)";
        return;
    }
    entryFailure = bringLoopbackUp();
}

std::optional<std::string> loopbackOnlyFailure() {
    if (entryFailure) {
        return entryFailure;
    }
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return systemError("getifaddrs");
    }
    std::optional<std::string> failure;
    bool loopbackUp = false;
    // One interface that is not loopback decides the answer, even if it is down. An empty list
    // leaves loopbackUp false and so fails too.
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_LOOPBACK) == 0) {
            failure = std::string("interface ") + i->ifa_name + " is not a loopback interface";
            break;
        }
        loopbackUp = loopbackUp || (i->ifa_flags & IFF_UP) != 0;
    }
    ::freeifaddrs(interfaces);
    if (!failure && !loopbackUp) {
        failure = "the loopback interface is down";
    }
    return failure;
}

}  // namespace kadro::testing

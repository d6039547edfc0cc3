#pragma once
// A network of a test program's own: a network namespace with nothing in it but the
// loopback interface, so that programs that talk on the network (Link peers find each
// other by UDP multicast) only ever reach each other. Entered at the start of main,
// before any thread exists, so that the whole process is inside it.

#include <cstdlib>
#include <optional>
#include <string>

namespace kadro::testing {

// Moves this process into a new network namespace and brings its loopback interface up.
// Call once, first thing in main. Needs root (CAP_SYS_ADMIN); when it cannot, the process
// stays where it is and loopbackOnlyFailure says why.
void enterLoopbackNamespace();

// Why this process must not open a network peer: absent only when the namespace was
// entered and every interface the process sees is a loopback one.
std::optional<std::string> loopbackOnlyFailure();

}  // namespace kadro::testing

// For a test that runs network peers: skips (with the reason) outside a loopback-only
// namespace, and fails instead where KADRO_REQUIRE_NETNS is set (CI, which runs as root).
#define KADRO_REQUIRE_LOOPBACK_ONLY()                                            \
    do {                                                                         \
        if (const auto kadroWhy = ::kadro::testing::loopbackOnlyFailure()) {     \
            if (std::getenv("KADRO_REQUIRE_NETNS") != nullptr) {                 \
                FAIL() << "no loopback-only network namespace: " << *kadroWhy;   \
            }                                                                    \
            GTEST_SKIP() << "no loopback-only network namespace: " << *kadroWhy; \
        }                                                                        \
    } while (false)

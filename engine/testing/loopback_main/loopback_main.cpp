// The main of the test programs that run network peers: the process enters a network
// namespace of its own, loopback only, before anything else (GoogleTest included) runs.

#include <gtest/gtest.h>

#include "testing/loopback_namespace.h"

int main(int argc, char** argv) {
    kadro::testing::enterLoopbackNamespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

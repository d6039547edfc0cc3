// The host application's registration check against the bundle this build makes: the
// main window says "active" exactly when this plug-in is on the LV2 search path.

#include <gtest/gtest.h>

#include <cstdlib>

#include "plugin_registration.h"

namespace kadro::host {
namespace {

TEST(HostFindsThePlugin, OnTheSearchPathThatHoldsTheBuiltBundle) {
    const auto found = findComponent(kadroComponentDescription());
    ASSERT_TRUE(found.has_value()) << "LV2_PATH=" << std::getenv("LV2_PATH");
    EXPECT_EQ(*found, "https://kadro.dev/plugins/bpm");
}

TEST(HostFindsThePlugin, NotWhereTheBundleIsNot) {
    setenv("LV2_PATH", "/nonexistent/kadro-test/lv2", 1);
    EXPECT_FALSE(findComponent(kadroComponentDescription()).has_value());
}

}  // namespace
}  // namespace kadro::host

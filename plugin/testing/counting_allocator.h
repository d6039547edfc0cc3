#pragma once
// The test program replaces operator new with one that counts the allocations of each
// thread; the plug-in, loaded with dlopen, binds to it as well.

#include <cstddef>

namespace kadro::plugin::testing {

std::size_t allocationsOnThisThread();

}  // namespace kadro::plugin::testing

#pragma once
// A replacement of operator new that counts the allocations of each thread, for the
// checks that a path allocates nothing. A program that links it counts every
// allocation it makes (a plug-in it loads with dlopen binds to it as well, when the
// program exports its symbols).

#include <cstddef>

namespace kadro::testing {

std::size_t allocationsOnThisThread();

}  // namespace kadro::testing

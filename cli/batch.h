#pragma once
// Many files analysed at once on a bounded pool, their results taken in the order the
// files were given, so that output is the same for any number of jobs; a progress line
// on a terminal while they run.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "cli/progress.h"
#include "platform/worker_pool.h"

namespace kadro::cli {

// How many of `count` files are analysed at once with `jobs` (0: one per core).
inline std::size_t filesAtOnce(std::size_t count, unsigned jobs) {
    return std::min<std::size_t>(jobs > 0 ? jobs : WorkerPool::defaultThreadCount(), count);
}

// `analyse(i)` runs for every i below `count`, filesAtOnce(count, jobs) at once;
// `deliver(i, result)` runs on the calling thread for i = 0, 1, ... in turn, with the
// progress line wiped.
template <typename Result>
void analyseInOrder(std::size_t count, unsigned jobs,
                    const std::function<Result(std::size_t)>& analyse,
                    const std::function<void(std::size_t, Result&)>& deliver) {
    if (count == 0) {
        return;
    }
    WorkerPool pool(filesAtOnce(count, jobs), "kadro.batch");
    std::vector<std::future<Result>> results;
    results.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        results.push_back(pool.submit([&analyse, i] { return analyse(i); }));
    }
    ProgressLine progress(count);
    for (std::size_t i = 0; i < count; ++i) {
        Result result = takeResult(results, i, progress);
        deliver(i, result);
    }
}

}  // namespace kadro::cli

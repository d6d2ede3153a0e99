// Fork-join workers: every thread of the module is started and joined inside one call here.
// No pool, no thread outlives the call; the calling thread is one of the workers, and the
// first exception of any worker is rethrown on the caller after every worker has joined.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vireon {

namespace detail {
// What every worker runs: the caller's function, with any exception parked in the slot
// (the first one by time wins; later ones are dropped).
template <class Fn>
void run_guarded(Fn& fn, std::mutex& error_mutex, std::exception_ptr& first_error) noexcept {
    try {
        fn();
    } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
    }
}
}  // namespace detail

// Runs fn() once on each of max(1, n_threads) workers: n_threads - 1 new threads and the
// calling thread. A thread that cannot be started is done without (fewer workers, no error).
// fn is shared by reference, never copied: all workers call the caller's one object.
template <class Fn>
void run_workers_guarded(int32_t n_threads, Fn&& fn) {
    const int32_t workers = std::max<int32_t>(1, n_threads);
    std::mutex error_mutex;
    std::exception_ptr first_error;
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(workers - 1));
        for (int32_t t = 1; t < workers; ++t) {
            threads.emplace_back([&fn, &error_mutex, &first_error] {
                detail::run_guarded(fn, error_mutex, first_error);
            });
        }
    } catch (...) {
        // Out of memory or threads: the workers already started, and the caller, do the work.
    }
    detail::run_guarded(fn, error_mutex, first_error);
    for (auto& t : threads) t.join();
    if (first_error) std::rethrow_exception(first_error);
}

// Calls body(i) for every i in [0, count) exactly once (when nothing fails), on
// min(n_threads, count) workers that claim indices from one shared counter. A worker stops
// at the first index whose body throws; the others go on until the range is used up, and
// the first exception is rethrown after all have joined.
template <class Body>
void parallel_for(int32_t n_threads, uint64_t count, Body&& body) {
    if (count == 0) return;
    std::atomic<uint64_t> next_index{0};
    auto loop = [&] {
        for (;;) {
            const uint64_t i = next_index.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            body(i);
        }
    };
    const int32_t workers = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(n_threads),
                          static_cast<int64_t>(std::min<uint64_t>(count, INT32_MAX))));
    run_workers_guarded(workers, loop);
}

}  // namespace vireon

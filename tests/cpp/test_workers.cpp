// Fork-join workers: how many threads a call starts, that every index is handed out once,
// and how a worker's exception reaches the caller.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "batch/workers.hpp"

using namespace vireon;

// Counts the threads this process starts, so that a test can see threads that never reach
// any code of the test (a surplus worker of parallel_for finds the range used up at once),
// and refuses starts on request, as a process at its thread limit would.
// Forwards to the next definition, which is the sanitizer's when one is linked in.
namespace {
std::atomic<int> g_threads_started{0};
std::atomic<int> g_starts_allowed{-1};   // -1: no limit
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
    int allowed = g_starts_allowed.load();
    while (allowed >= 0) {
        if (allowed == 0) return EAGAIN;
        if (g_starts_allowed.compare_exchange_weak(allowed, allowed - 1)) break;
    }
    const int rc = next(thread, attr, start, arg);
    if (rc == 0) g_threads_started.fetch_add(1);
    return rc;
}

namespace {

// The distinct threads that ran a function, and how often it ran.
struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    int calls = 0;
    void note() {
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
        ++calls;
    }
};

// Waits until `count` reaches `target`; false after a generous timeout, so that a broken
// worker count fails the test instead of hanging it.
bool wait_for(const std::atomic<int>& count, int target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count.load() < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

struct CustomError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

TEST(Workers, RunWorkersGuardedStartsNThreadsMinusOne) {
    struct Case {
        int32_t n_threads;
        int workers;
    };
    for (const Case c : {Case{1, 1}, Case{0, 1}, Case{-5, 1}, Case{2, 2}, Case{4, 4}, Case{9, 9}}) {
        Seen seen;
        // Every worker waits for all the others, so each one is a thread of its own that is
        // alive while the rest run (thread ids are unique among running threads).
        std::atomic<int> arrived{0};
        bool all_arrived = true;
        std::mutex flag_mutex;
        const int started_before = g_threads_started.load();
        run_workers_guarded(c.n_threads, [&] {
            seen.note();
            arrived.fetch_add(1);
            if (!wait_for(arrived, c.workers)) {
                std::lock_guard<std::mutex> lock(flag_mutex);
                all_arrived = false;
            }
        });
        EXPECT_EQ(g_threads_started.load() - started_before, c.workers - 1) << c.n_threads;
        EXPECT_EQ(seen.calls, c.workers) << c.n_threads;
        EXPECT_EQ(static_cast<int>(seen.ids.size()), c.workers) << c.n_threads;
        EXPECT_TRUE(seen.ids.count(std::this_thread::get_id())) << "the caller is a worker";
        EXPECT_TRUE(all_arrived) << c.n_threads;
    }
}

TEST(Workers, ParallelForUsesAtMostOneWorkerPerIndex) {
    // count 0 calls nothing and starts nothing, whatever the thread count.
    int calls = 0;
    int started_before = g_threads_started.load();
    parallel_for(8, 0, [&](uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(g_threads_started.load(), started_before);

    // count 3 with 8 threads: exactly 2 new threads; holding each index until three
    // workers are inside shows that the three indices went to three threads.
    Seen seen;
    std::atomic<int> inside{0};
    std::atomic<bool> all_inside{true};
    started_before = g_threads_started.load();
    parallel_for(8, 3, [&](uint64_t) {
        seen.note();
        inside.fetch_add(1);
        if (!wait_for(inside, 3)) all_inside.store(false);
    });
    EXPECT_EQ(g_threads_started.load() - started_before, 2);
    EXPECT_EQ(seen.ids.size(), 3u);
    EXPECT_TRUE(all_inside.load());

    // One index, or one thread, runs on the caller alone.
    for (const auto& [n_threads, count] : {std::pair<int32_t, uint64_t>{8, 1}, {1, 50}, {0, 50}, {-5, 50}}) {
        Seen one;
        started_before = g_threads_started.load();
        parallel_for(n_threads, count, [&](uint64_t) { one.note(); });
        EXPECT_EQ(g_threads_started.load(), started_before) << n_threads << " " << count;
        EXPECT_EQ(one.calls, static_cast<int>(count));
        EXPECT_EQ(one.ids, std::set<std::thread::id>{std::this_thread::get_id()});
    }
}

TEST(Workers, ParallelForCallsEveryIndexOnce) {
    constexpr uint64_t kCount = 1000;
    for (const int32_t n_threads : {1, 2, 3, 8, 16}) {
        std::vector<std::atomic<int>> hits(kCount);
        parallel_for(n_threads, kCount, [&](uint64_t i) { hits[i].fetch_add(1); });
        for (uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i << ", " << n_threads << " threads";
    }
    // Ten indices, the edge case of the smallest useful range.
    std::vector<std::atomic<int>> hits(10);
    parallel_for(4, 10, [&](uint64_t i) { hits[i].fetch_add(1); });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

// The caller receives the worker's own exception object: type and message unchanged, for
// any thrown type and on the calling thread alone as well as on a new thread.
TEST(Workers, ExceptionKeepsItsTypeAndMessage) {
    for (const int32_t n_threads : {1, 0, -5, 3}) {
        // Only the last worker to arrive throws, so with several workers the exception
        // comes from a thread or the caller depending on timing; either way it must arrive.
        const int workers = n_threads < 1 ? 1 : n_threads;
        auto throw_from_last = [&](auto make_error) {
            std::atomic<int> arrived{0};
            run_workers_guarded(n_threads, [&] {
                if (arrived.fetch_add(1) == workers - 1) make_error();
            });
        };
        EXPECT_THROW(
            {
                try {
                    throw_from_last([] { throw std::invalid_argument("vireon: bad index 7"); });
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "vireon: bad index 7");
                    throw;
                }
            },
            std::invalid_argument);
        EXPECT_THROW(throw_from_last([] { throw std::bad_alloc(); }), std::bad_alloc);
        EXPECT_THROW(throw_from_last([] { throw std::logic_error("x"); }), std::logic_error);
        EXPECT_THROW(throw_from_last([] {
                         throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
                     }),
                     std::system_error);
        try {
            throw_from_last([] { throw CustomError("custom"); });
            ADD_FAILURE() << "nothing thrown";
        } catch (const CustomError& e) {
            EXPECT_STREQ(e.what(), "custom");
        }
        try {
            throw_from_last([] { throw 42; });
            ADD_FAILURE() << "nothing thrown";
        } catch (int v) {
            EXPECT_EQ(v, 42);
        }
    }
}

TEST(Workers, ExceptionIsRethrownOnlyAfterEveryWorkerFinished) {
    // One worker fails at once; the others are still busy when it does. The caller must
    // not see the exception before they have all finished.
    std::atomic<int> ticket{0};
    std::atomic<int> finished{0};
    try {
        run_workers_guarded(4, [&] {
            if (ticket.fetch_add(1) == 0) throw std::out_of_range("first");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            finished.fetch_add(1);
        });
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "first");
        EXPECT_EQ(finished.load(), 3);
    }
}

TEST(Workers, TwoFailingWorkersGiveOneException) {
    // Both workers are inside fn before either throws, so both exceptions are raised; the
    // caller gets exactly one of them, and only after both workers are done.
    std::atomic<int> arrived{0};
    std::atomic<int> thrown{0};
    int caught = 0;
    try {
        run_workers_guarded(2, [&] {
            const int me = arrived.fetch_add(1);
            wait_for(arrived, 2);
            thrown.fetch_add(1);
            throw std::runtime_error(me == 0 ? "worker 0" : "worker 1");
        });
    } catch (const std::runtime_error& e) {
        ++caught;
        const std::string what = e.what();
        EXPECT_TRUE(what == "worker 0" || what == "worker 1") << what;
    }
    EXPECT_EQ(caught, 1);
    EXPECT_EQ(thrown.load(), 2);
}

TEST(Workers, FailingIndexStopsOnlyItsWorker) {
    constexpr uint64_t kCount = 200;
    constexpr uint64_t kBad = 17;
    // Four workers: the failing worker stops, the other three finish the range.
    {
        std::vector<std::atomic<int>> hits(kCount);
        EXPECT_THROW(parallel_for(4, kCount,
                                  [&](uint64_t i) {
                                      if (i == kBad) throw std::invalid_argument("bad");
                                      hits[i].fetch_add(1);
                                  }),
                     std::invalid_argument);
        for (uint64_t i = 0; i < kCount; ++i) EXPECT_EQ(hits[i].load(), i == kBad ? 0 : 1) << i;
    }
    // One worker: indices are taken in order and nothing after the failing one runs.
    {
        std::vector<uint64_t> order;
        EXPECT_THROW(parallel_for(1, kCount,
                                  [&](uint64_t i) {
                                      if (i == kBad) throw std::invalid_argument("bad");
                                      order.push_back(i);
                                  }),
                     std::invalid_argument);
        std::vector<uint64_t> expected;
        for (uint64_t i = 0; i < kBad; ++i) expected.push_back(i);
        EXPECT_EQ(order, expected);
    }
}

TEST(Workers, ThreadsThatCannotStartAreDoneWithout) {
    struct Case {
        int allowed;   // thread starts that succeed before the first refusal
        int workers;   // the caller plus the threads that started
    };
    for (const Case c : {Case{0, 1}, Case{2, 3}}) {
        Seen seen;
        std::vector<std::atomic<int>> hits(100);
        std::atomic<int> arrived{0};
        g_starts_allowed = c.allowed;
        parallel_for(8, hits.size(), [&](uint64_t i) {
            seen.note();
            hits[i].fetch_add(1);
            // The first indices wait for each other, so each worker holds one of them.
            if (i < static_cast<uint64_t>(c.workers)) {
                arrived.fetch_add(1);
                wait_for(arrived, c.workers);
            }
        });
        g_starts_allowed = -1;
        for (auto& h : hits) EXPECT_EQ(h.load(), 1) << c.allowed;
        EXPECT_EQ(static_cast<int>(seen.ids.size()), c.workers) << c.allowed;
        EXPECT_TRUE(seen.ids.count(std::this_thread::get_id()));
    }
    // A failure of the work itself still arrives when no thread could start.
    g_starts_allowed = 0;
    EXPECT_THROW(run_workers_guarded(4, [] { throw std::domain_error("alone"); }), std::domain_error);
    g_starts_allowed = -1;
}

TEST(Workers, RunsAgainAfterAFailure) {
    // Nothing of a call persists: a failed call leaves nothing that disturbs the next one.
    EXPECT_THROW(parallel_for(3, 10, [](uint64_t) { throw std::runtime_error("x"); }), std::runtime_error);
    std::atomic<int> calls{0};
    parallel_for(3, 10, [&](uint64_t) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 10);
}

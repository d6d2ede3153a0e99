// Default worker count of a pair batch: one worker per physical core. The DP is bound by
// memory stalls, so two hardware threads of one core contend and a worker per hardware
// thread runs slower than one per core.
#pragma once

#include <cstdint>
#include <string>

namespace vireon {

// Where Linux describes the CPUs: cpu<N>/topology/{physical_package_id,core_id}.
inline constexpr const char* kSysCpuRoot = "/sys/devices/system/cpu";

// The number of distinct (physical package id, core id) pairs among CPUs 0 .. n_cpus-1 under
// cpu_root. A CPU whose two files cannot be opened or do not begin with an integer counts for
// nothing; 0 when nothing could be counted. Never throws.
int32_t physical_core_count(const std::string& cpu_root, uint32_t n_cpus) noexcept;
// The same for this machine: CPUs below the standard library's hardware thread count.
int32_t physical_core_count() noexcept;

// The worker count for a machine: the physical core count, else the hardware thread count,
// else 1.
int32_t worker_count_for(const std::string& cpu_root, uint32_t n_cpus) noexcept;

// worker_count_for this machine, decided at the first call (thread-safe) and the same value
// at every later call. Used for batches built with n_threads <= 0.
int32_t default_n_threads() noexcept;

}  // namespace vireon

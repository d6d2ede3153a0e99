/*
 * Counts physical cores by reading each CPU's package and core ids from a sysfs-style topology
 * tree and counting the distinct (package, core) pairs. It then chooses a worker count: that core
 * count when it is nonzero, else the logical CPU count clamped to int32, else 1. default_n_threads
 * works this out once, for the system root and the hardware thread count, and caches it.
 */
#include "batch/cores.hpp"

#include <fstream>
#include <limits>
#include <set>
#include <thread>
#include <utility>

namespace vireon {

namespace {

// Reads a decimal integer (after optional white space) from the start of the file.
bool read_int(const std::string& path, int32_t& value) {
    std::ifstream in(path);
    if (!in) return false;
    int32_t v = 0;
    // A file that does not start with an integer returns false and leaves value untouched.
    if (!(in >> v)) return false;
    value = v;
    return true;
}

// std::thread::hardware_concurrency returns 0 when the count is unknown; the loop then reads
// nothing and worker_count_for falls through to 1.
uint32_t hardware_threads() noexcept { return std::thread::hardware_concurrency(); }

}  // namespace

int32_t physical_core_count(const std::string& cpu_root, uint32_t n_cpus) noexcept {
    try {
        // Pairs, because core_id repeats across packages; hyperthreads of one core share a pair.
        // For example, two packages with cores 0 and 1 and two threads each give 8 CPUs but 4
        // pairs.
        std::set<std::pair<int32_t, int32_t>> cores;
        for (uint32_t cpu = 0; cpu < n_cpus; ++cpu) {
            const std::string dir = cpu_root + "/cpu" + std::to_string(cpu) + "/topology/";
            int32_t package = 0, core = 0;
            // A CPU missing either file is skipped, not counted.
            if (read_int(dir + "physical_package_id", package) && read_int(dir + "core_id", core))
                cores.emplace(package, core);
        }
        return static_cast<int32_t>(cores.size());
    } catch (...) {
        // Out of memory while building paths or set nodes: nothing could be counted.
        return 0;
    }
}

int32_t physical_core_count() noexcept { return physical_core_count(kSysCpuRoot, hardware_threads()); }

int32_t worker_count_for(const std::string& cpu_root, uint32_t n_cpus) noexcept {
    const int32_t cores = physical_core_count(cpu_root, n_cpus);
    if (cores > 0) return cores;
    if (n_cpus > 0)
        return n_cpus > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                   ? std::numeric_limits<int32_t>::max()
                   : static_cast<int32_t>(n_cpus);
    return 1;
}

// The function-local static is initialised once, thread-safely, so the sysfs reads happen only on
// the first call.
int32_t default_n_threads() noexcept {
    static const int32_t value = worker_count_for(kSysCpuRoot, hardware_threads());
    return value;
}

}  // namespace vireon

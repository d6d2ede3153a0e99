// Physical core count and default worker count, read from CPU topology trees that each test
// builds in a temporary directory.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/cores.hpp"

using namespace vireon;
namespace fs = std::filesystem;

namespace {

// One CPU's two topology files: the text to write, or nullopt for no file.
struct CpuFiles {
    std::optional<std::string> package;
    std::optional<std::string> core;
};

CpuFiles ids(int package, int core) { return {std::to_string(package) + "\n", std::to_string(core) + "\n"}; }

// A fresh directory laid out like /sys/devices/system/cpu, removed with the object.
class CpuTree {
public:
    CpuTree() {
        std::string templ = (fs::temp_directory_path() / "vireon_cpus_XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = templ;
    }
    explicit CpuTree(const std::vector<CpuFiles>& cpus) : CpuTree() {
        for (size_t cpu = 0; cpu < cpus.size(); ++cpu) add(cpu, cpus[cpu]);
    }
    ~CpuTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    CpuTree(const CpuTree&) = delete;
    CpuTree& operator=(const CpuTree&) = delete;

    fs::path topology(size_t cpu) const { return root_ / ("cpu" + std::to_string(cpu)) / "topology"; }
    void add(size_t cpu, const CpuFiles& files) const {
        fs::create_directories(topology(cpu));
        if (files.package) std::ofstream(topology(cpu) / "physical_package_id") << *files.package;
        if (files.core) std::ofstream(topology(cpu) / "core_id") << *files.core;
    }
    std::string root() const { return root_.string(); }

private:
    fs::path root_;
};

}  // namespace

TEST(Cores, CountsDistinctPackageCorePairs) {
    struct Case {
        const char* what;
        std::vector<CpuFiles> cpus;
        uint32_t n_cpus;
        int32_t cores;
    };
    const std::vector<Case> cases = {
        {"two threads per core (siblings n and n+4)",
         {ids(0, 0), ids(0, 1), ids(0, 2), ids(0, 3), ids(0, 0), ids(0, 1), ids(0, 2), ids(0, 3)}, 8, 4},
        {"two threads per core (siblings side by side)",
         {ids(0, 0), ids(0, 0), ids(0, 1), ids(0, 1)}, 4, 2},
        {"one thread per core, sparse core ids", {ids(0, 0), ids(0, 1), ids(0, 8), ids(0, 9)}, 4, 4},
        {"two packages with the same core ids",
         {ids(0, 0), ids(0, 1), ids(1, 0), ids(1, 1), ids(0, 0), ids(0, 1), ids(1, 0), ids(1, 1)}, 8, 4},
        {"two packages, one thread per core", {ids(0, 0), ids(0, 1), ids(1, 0), ids(1, 1)}, 4, 4},
        {"CPUs at or above the hardware thread count are not read",
         {ids(0, 0), ids(0, 1), ids(0, 2), ids(0, 3)}, 2, 2},
        {"CPUs missing from the tree count for nothing", {ids(0, 0), ids(0, 1)}, 6, 2},
        {"no CPU looked at", {ids(0, 0)}, 0, 0},
        {"leading white space and trailing text", {{" \n\t3 extra", "  7\n"}, ids(3, 7), ids(3, 8)}, 3, 2},
        {"negative ids are ids like any other", {ids(-1, 0), ids(0, 0)}, 2, 2},
    };
    for (const Case& c : cases) {
        const CpuTree tree(c.cpus);
        EXPECT_EQ(physical_core_count(tree.root(), c.n_cpus), c.cores) << c.what;
    }
}

TEST(Cores, UnreadableFilesCountForNothing) {
    // Each of CPUs 1..8 is broken in one way; CPUs 0 and 9 are fine and distinct, so the
    // count is 2 exactly when every broken CPU is skipped, and a CPU whose package file fails
    // does not sneak in as package 0 with its (readable) core id.
    const CpuTree tree({
        ids(5, 0),
        {std::nullopt, "1\n"},      // no package file
        {"5\n", std::nullopt},      // no core file
        {"abc\n", "3\n"},           // package is not a number
        {"5\n", "x4\n"},            // core is not a number
        {"", "5\n"},                // empty package file
        {"99999999999\n", "6\n"},   // does not fit the id type
        {"5\n", "7\n"},             // package is a directory, below
        {"0\n", "0\n"},             // no topology directory, below
        ids(5, 9),
    });
    fs::remove(tree.topology(7) / "physical_package_id");
    fs::create_directory(tree.topology(7) / "physical_package_id");
    fs::remove_all(tree.topology(8));
    EXPECT_EQ(physical_core_count(tree.root(), 10), 2);
}

TEST(Cores, WorkerCountFallsBackToHardwareThreadsThenOne) {
    const CpuTree smt({ids(0, 0), ids(0, 0), ids(0, 1), ids(0, 1), ids(0, 2), ids(0, 2)});
    EXPECT_EQ(worker_count_for(smt.root(), 6), 3) << "half the hardware threads";
    const CpuTree one_per_core({ids(0, 0), ids(0, 1), ids(0, 2)});
    EXPECT_EQ(worker_count_for(one_per_core.root(), 3), 3);

    // Nothing readable: a tree without topology files, and a root that does not exist.
    const CpuTree empty;
    for (const std::string& root : {empty.root(), empty.root() + "/missing"}) {
        EXPECT_EQ(physical_core_count(root, 12), 0);
        EXPECT_EQ(worker_count_for(root, 12), 12) << "the hardware thread count";
        EXPECT_EQ(worker_count_for(root, 0), 1) << "no hardware thread count either";
    }
}

TEST(Cores, DefaultIsDecidedOnceForThisMachine) {
    const int32_t first = default_n_threads();
    EXPECT_GE(first, 1);
    EXPECT_EQ(first, worker_count_for(kSysCpuRoot, std::thread::hardware_concurrency()));
    EXPECT_EQ(default_n_threads(), first);
    const uint32_t hw = std::thread::hardware_concurrency();
    if (hw > 0) EXPECT_LE(static_cast<uint32_t>(first), hw);
}

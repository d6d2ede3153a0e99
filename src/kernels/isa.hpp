// ISA levels and the process-wide table of vector kernel sets. Engines resolve their level at
// every fill, look the slot they need up here, and run their own scalar code when it is empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vireon {

// -2 = "auto" (the process-wide level), -1 = "scalar_fallback", 0.. = index into
// simd_kernel_table. This build has one vector level, 0: "sse2" on x86-64, "neon" on AArch64.
using IsaLevel = int32_t;
inline constexpr IsaLevel kIsaAuto = -2;
inline constexpr IsaLevel kIsaScalarFallback = -1;
inline constexpr int kSimdTableSize = 4;

#if defined(__aarch64__)
inline constexpr const char* kIsaLevel0Name = "neon";
#else
inline constexpr const char* kIsaLevel0Name = "sse2";
#endif

// Argument and result records of the whole-table fills and the linear-memory kernels,
// defined with the kernels (kernels/fill_args.hpp, kernels/sweep_args.hpp).
template <class T> struct StripedFillArgsT;
template <class T> struct StripedSweepArgsT;

struct SoftArgs;
using SoftKernel = void (*)(SoftArgs&);

template <class T> using StripedFillKernel = void (*)(StripedFillArgsT<T>&);
template <class T> using StripedSweepKernel = void (*)(StripedSweepArgsT<T>&);

// One row of the affine Viterbi score tables over columns j_lo..j_hi, in blocks of `block`
// columns. Returns -inf for the global kernel, the row's best state value for the local one.
// The function type declares the kernels (kernels/row_kernels.hpp), the pointer fills a slot.
using AffineRowFn = double(double* m_cur, double* x_cur, double* y_cur, const double* m_prev,
                           const double* x_prev, const double* y_prev, const double* subst,
                           int32_t j_lo, double go_a, double ge_a, double go_b, double ge_b,
                           int32_t j_hi, int32_t block);
using AffineRowKernel = AffineRowFn*;

// One level's kernels; a null slot means the level does not provide that kernel. Filled by
// designated initialisers, so that no two slots of one type can be swapped unnoticed.
struct SimdKernelSet {
    StripedFillKernel<double> fill_scores_f64 = nullptr;
    StripedFillKernel<float> fill_scores_f32 = nullptr;
    StripedFillKernel<double> fill_pointers_f64 = nullptr;
    StripedFillKernel<float> fill_pointers_f32 = nullptr;
    AffineRowKernel row_nw_f64 = nullptr;
    AffineRowKernel row_sw_f64 = nullptr;
    StripedSweepKernel<double> last_row_f64 = nullptr;
    StripedSweepKernel<float> last_row_f32 = nullptr;
    StripedSweepKernel<double> last_row_pmax_f64 = nullptr;
    StripedSweepKernel<float> last_row_pmax_f32 = nullptr;
    StripedSweepKernel<double> block_pointers_f64 = nullptr;
    StripedSweepKernel<float> block_pointers_f32 = nullptr;
    StripedSweepKernel<double> best_cell_f64 = nullptr;
    StripedSweepKernel<float> best_cell_f32 = nullptr;
    // The soft passes on full and banded tables (kernels/soft_kernels.hpp).
    SoftKernel soft_affine_forward = nullptr;
    SoftKernel soft_affine_backward = nullptr;
    SoftKernel soft_affine_terms = nullptr;
    SoftKernel soft_linear_forward = nullptr;
    SoftKernel soft_linear_backward = nullptr;
    SoftKernel soft_linear_terms = nullptr;
    int32_t row_block = 0;   // column block length passed to the row kernels
};

// Written once when the shared object is loaded, read without locks afterwards.
extern SimdKernelSet simd_kernel_table[kSimdTableSize];

// Stores `set` as the kernels of `level` (nothing for a level outside the table). The two
// row kernels are kept only together: the dispatch tests one row slot for both.
void register_simd_kernels(IsaLevel level, const SimdKernelSet& set);

// Registers this build's kernel set as level 0; runs once at load (the one static initialiser).
void init_simd_kernel_table();

// The vector levels this CPU runs, weakest first; {0} in this build, without probing.
std::vector<int> cpu_isa_levels();
int best_isa_level();

// "scalar_fallback" -1, "auto" -2, "unknown" for a level this build does not have.
const char* isa_level_name(IsaLevel level) noexcept;

// Parses a kernel= option text. Throws std::invalid_argument for a known level this CPU does
// not run, or for any other unknown text.
IsaLevel parse_kernel(const std::string& text);

// The process-wide level, -1000 until decided. Read and written relaxed: worker threads read
// it while dispatching; set_isa_level is meant for moments when no work is in flight.
extern std::atomic<int32_t> active_isa_level;
inline constexpr int32_t kIsaUndecided = -1000;

// The process-wide level (never -2): decided once, at the first use, from VIREON_ISA (a bad
// or unavailable text silently gives the best level), unless set_isa_level came first.
// Concurrent first uses agree on one value and never overwrite a concurrent set_isa_level.
IsaLevel current_isa_level();
// parse_kernel(text), "auto" meaning the best level, stored as the process-wide level.
void set_isa_level(const std::string& text);
// "scalar_fallback" followed by the names of cpu_isa_levels().
std::vector<std::string> available_isa_levels();

// An engine's kernel choice with "auto" replaced by the process-wide level.
inline IsaLevel resolve_isa_level(IsaLevel kernel) {
    return kernel == kIsaAuto ? current_isa_level() : kernel;
}
// The kernel set of a resolved level, or nullptr for scalar_fallback / out-of-range levels.
inline const SimdKernelSet* kernel_set_for(IsaLevel resolved) noexcept {
    return (resolved >= 0 && resolved < kSimdTableSize) ? &simd_kernel_table[resolved] : nullptr;
}

}  // namespace vireon

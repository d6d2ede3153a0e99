#include "kernels/isa.hpp"

#include "kernels/row_kernels.hpp"
#include "kernels/soft_kernels.hpp"
#include "kernels/striped_fill.hpp"
#include "kernels/sweep_kernels.hpp"

#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace vireon {

// Zero-initialised before any dynamic initialiser runs, so registration at load cannot race
// with a reader of the table.
SimdKernelSet simd_kernel_table[kSimdTableSize];

std::atomic<int32_t> active_isa_level{kIsaUndecided};

void register_simd_kernels(IsaLevel level, const SimdKernelSet& set) {
    if (level < 0 || level >= kSimdTableSize) return;
    SimdKernelSet& s = simd_kernel_table[level];
    s = set;
    if (s.row_nw_f64 == nullptr || s.row_sw_f64 == nullptr) s.row_nw_f64 = s.row_sw_f64 = nullptr;
}

// This build's level 0 (x86-64 and AArch64 kernels live in their own namespaces behind
// the same names). A kernel not written for a level stays out of its set: a null slot.
void init_simd_kernel_table() {
    register_simd_kernels(0, SimdKernelSet{
        .fill_scores_f64 = &striped_affine_fill_scores<double>,
        .fill_scores_f32 = &striped_affine_fill_scores<float>,
        .fill_pointers_f64 = &striped_affine_fill_pointers<double>,
        .fill_pointers_f32 = &striped_affine_fill_pointers<float>,
        .row_nw_f64 = &affine_row_nw,
        .row_sw_f64 = &affine_row_sw,
        .last_row_f64 = &striped_affine_last_row<double>,
        .last_row_f32 = &striped_affine_last_row<float>,
        .last_row_pmax_f64 = &striped_affine_last_row_pmax<double>,
        .last_row_pmax_f32 = &striped_affine_last_row_pmax<float>,
        .block_pointers_f64 = &striped_affine_block_pointers<double>,
        .block_pointers_f32 = &striped_affine_block_pointers<float>,
        .best_cell_f64 = &striped_affine_best_cell<double>,
        .best_cell_f32 = &striped_affine_best_cell<float>,
        .soft_affine_forward = &soft_affine_forward,
        .soft_affine_backward = &soft_affine_backward,
        .soft_affine_terms = &soft_affine_terms,
        .soft_linear_forward = &soft_linear_forward,
        .soft_linear_backward = &soft_linear_backward,
        .soft_linear_terms = &soft_linear_terms,
        .row_block = 256,
    });
}

namespace {
// The system's only static initialiser: the table is complete before the module's init
// function (or any test) runs.
[[maybe_unused]] const bool simd_kernel_table_registered = (init_simd_kernel_table(), true);
}  // namespace

std::vector<int> cpu_isa_levels() { return {0}; }

int best_isa_level() { return cpu_isa_levels().back(); }

const char* isa_level_name(IsaLevel level) noexcept {
    switch (level) {
        case kIsaScalarFallback: return "scalar_fallback";
        case kIsaAuto: return "auto";
        case 0: return kIsaLevel0Name;
        default: return "unknown";
    }
}

IsaLevel parse_kernel(const std::string& text) {
    if (text == "scalar_fallback") return kIsaScalarFallback;
    if (text == "auto") return kIsaAuto;
    for (int level : cpu_isa_levels())
        if (text == isa_level_name(level)) return level;
    if (text == "sse2" || text == "avx2" || text == "avx512" || text == "neon")
        throw std::invalid_argument("vireon: backend \"" + text +
                                    "\" is not available on this CPU \u2014 expected "
                                    "\"scalar_fallback\", \"auto\", or a simd level this CPU runs "
                                    "(see available_isa_levels())");
    throw std::invalid_argument("vireon: unknown backend \"" + text +
                                "\" \u2014 expected \"auto\", \"scalar_fallback\", \"sse2\", "
                                "\"avx2\", \"avx512\" or \"neon\"");
}

namespace {
IsaLevel level_from_environment() {
    if (const char* env = std::getenv("VIREON_ISA")) {
        try {
            const IsaLevel parsed = parse_kernel(std::string(env));
            return parsed == kIsaAuto ? best_isa_level() : parsed;
        } catch (const std::exception&) {
            // A bad VIREON_ISA is never reported: the best level is used.
        }
    }
    return best_isa_level();
}
}  // namespace

IsaLevel current_isa_level() {
    int32_t level = active_isa_level.load(std::memory_order_relaxed);
    if (level != kIsaUndecided) return level;
    // First use: the level is decided once. Only an undecided level is replaced, so threads
    // racing here all end up with the one value stored first, and a set_isa_level that
    // happened meanwhile is kept rather than overwritten by the environment's choice.
    const IsaLevel decided = level_from_environment();
    if (active_isa_level.compare_exchange_strong(level, decided, std::memory_order_relaxed))
        return decided;
    return level;   // the value another thread stored first
}

void set_isa_level(const std::string& text) {
    IsaLevel level = parse_kernel(text);
    if (level == kIsaAuto) level = cpu_isa_levels().back();
    active_isa_level.store(level, std::memory_order_relaxed);
}

std::vector<std::string> available_isa_levels() {
    std::vector<std::string> names{"scalar_fallback"};
    for (int level : cpu_isa_levels()) names.emplace_back(isa_level_name(level));
    return names;
}

}  // namespace vireon

// Definitions of the one-shot functions, shared by the translation units that instantiate
// them (one per element type, so the two compile in parallel).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engines/band.hpp"
#include "engines/engine_instances.hpp"
#include "engines/guide.hpp"
#include "engines/hard_grad.hpp"
#include "engines/param_check.hpp"
#include "engines/score_only.hpp"
#include "engines/soft_grad.hpp"
#include "kernels/isa.hpp"
#include "model/dp_buffer.hpp"
#include "model/options.hpp"
#include "model/params.hpp"
#include "pairs/one_shot.hpp"

namespace vireon {
namespace one_shot_detail {

inline constexpr int32_t kHbCutoff = 512;

template <class E>
void preset(E& e, IsaLevel level, TracebackMode traceback) {
    e.hb_cutoff = kHbCutoff;
    e.traceback = traceback;
    e.lanes = 1;
    e.kernel = level;
}

// The frame every one-shot function shares: parameters, guide, encoding, a call-local
// buffer, kernel level, engine choice and presets, problem binding; then step(engine,
// buffer) does the function's own work. Everything is a local, freed on return or
// exception. viterbi_fill: the step runs a Viterbi fill, in T (the soft steps compute in
// double only, so they take what a double fill takes).
template <class T, DpModel M, class Step>
auto run_frame(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
               int32_t band, std::string_view aligned_a, std::string_view aligned_b,
               const std::string& kernel, Step&& step, bool viterbi_fill = true) {
    check_params_usable(params);
    // One code per byte, so the byte lengths are m and n.
    if (viterbi_fill) check_params_fit_fill<T>(params, uint64_t{seq_a.size()} + seq_b.size());
    std::vector<int32_t> guide = guide_j_from_aligned_or_empty(aligned_a, aligned_b);
    const EncodedPair enc = encode_pair(seq_a, seq_b, params);
    DpBufferT<T> buf;
    const IsaLevel level = parse_kernel(kernel);

    if (band <= 0 && guide.empty()) {
        FullDpEngineT<T, M> e{};
        preset(e, level, auto_full_traceback<T, M>());
        e.set_problem(enc.a, enc.b, params, band);
        return step(e, buf);
    }
    // The banded engine checks its guide and half-width itself; only the frame knows how
    // many symbols aligned_b spelled, so the guide check runs here first, in its order.
    validate_band_guide(guide, static_cast<int64_t>(enc.a.size()),
                        static_cast<int64_t>(enc.b.size()), band,
                        guide.empty() ? -1 : aligned_symbol_count(aligned_b));
    BandedDpEngineT<T, M> e{};
    preset(e, level, TracebackMode::Pointers);
    e.set_problem(enc.a, enc.b, params, band, std::move(guide));
    return step(e, buf);
}

}  // namespace one_shot_detail

template <class T, DpModel M>
double one_shot_score(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                      int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                      const std::string& kernel) {
    return one_shot_detail::run_frame<T, M>(
        seq_a, seq_b, params, band, aligned_a, aligned_b, kernel, [](auto& e, DpBufferT<T>& buf) {
            // Only the score is wanted, so no table is kept: rolling rows (O(n) memory for
            // full tables, O(band width) for banded ones), or, where the score is a traced
            // path's sum, the linear-memory traceback; the score compute_viterbi gives.
            compute_viterbi_score(e, buf);
            return e.score();
        });
}

template <class T, DpModel M>
ScoreGrad one_shot_hard_grad(std::string_view seq_a, std::string_view seq_b,
                             const AlignParams& params, int32_t band, std::string_view aligned_a,
                             std::string_view aligned_b, const std::string& kernel) {
    return one_shot_detail::run_frame<T, M>(
        seq_a, seq_b, params, band, aligned_a, aligned_b, kernel,
        [&params](auto& e, DpBufferT<T>& buf) {
            e.compute_viterbi(buf);
            ScoreGrad r{0.0, AlignParams::zero_like(params)};
            hard_grad(e, buf, r.grad);
            r.value = e.score();
            return r;
        });
}

template <class T, DpModel M>
ScoreGrad one_shot_soft_grad(std::string_view seq_a, std::string_view seq_b,
                             const AlignParams& params, int32_t band, std::string_view aligned_a,
                             std::string_view aligned_b, const std::string& kernel) {
    return one_shot_detail::run_frame<T, M>(
        seq_a, seq_b, params, band, aligned_a, aligned_b, kernel,
        [&params](auto& e, DpBufferT<T>& buf) {
            using E = std::remove_reference_t<decltype(e)>;
            e.compute_forward_back(buf);
            ScoreGrad r{0.0, AlignParams::zero_like(params)};
            soft_grad(e, buf, r.grad);
            if constexpr (E::banded)
                r.value = e.log_z_value;
            else
                r.value = e.log_z();
            return r;
        },
        /*viterbi_fill=*/false);
}

#define VIREON_ONE_SHOT_INSTANTIATE(T, M)                                                      \
    template double one_shot_score<T, M>(std::string_view, std::string_view,                  \
                                         const AlignParams&, int32_t, std::string_view,       \
                                         std::string_view, const std::string&);               \
    template ScoreGrad one_shot_hard_grad<T, M>(std::string_view, std::string_view,           \
                                                const AlignParams&, int32_t, std::string_view, \
                                                std::string_view, const std::string&);        \
    template ScoreGrad one_shot_soft_grad<T, M>(std::string_view, std::string_view,           \
                                                const AlignParams&, int32_t, std::string_view, \
                                                std::string_view, const std::string&);

}  // namespace vireon

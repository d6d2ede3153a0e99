#include "batch/batch_aligner.hpp"
#include "engines/param_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "batch/workers.hpp"
#include "engines/band.hpp"
#include "engines/engines.hpp"
#include "engines/guide.hpp"
#include "engines/hard_grad.hpp"
#include "engines/score_only.hpp"
#include "engines/soft_grad.hpp"
#include "model/dp_buffer.hpp"
#include "pairs/one_shot_impl.hpp"

namespace vireon {

void encode_checked(const Alphabet& alphabet, std::string_view text, std::vector<uint8_t>& codes,
                    uint64_t problem, char which) {
    codes.clear();
    codes.reserve(text.size());
    for (std::size_t p = 0; p < text.size(); ++p) {
        const int16_t code = alphabet.index[static_cast<unsigned char>(text[p])];
        if (code < 0) {
            // A byte that is not printable ASCII is shown as \xHH, so that the message stays
            // valid UTF-8 (a lone lead byte would turn the ValueError into a decode error).
            throw std::invalid_argument("vireon: pair " + std::to_string(problem) + ", sequence " +
                                        std::string(1, which) + ": character '" +
                                        printable_byte(text[p]) + "' at position " +
                                        std::to_string(p) + " is not in alphabet \"" +
                                        printable_text(alphabet.symbols) + "\"");
        }
        codes.push_back(static_cast<uint8_t>(code));
    }
}

namespace {

using one_shot_detail::preset;

// The band check of the one-shot functions, with its message naming the problem.
void check_problem_band(const ProblemInstance& problem, std::size_t m, std::size_t n,
                        int32_t band, uint64_t index) {
    try {
        validate_band_guide(problem.guide_j, static_cast<int64_t>(m), static_cast<int64_t>(n), band,
                            problem.guide_j.empty() ? -1 : problem.b_symbols);
    } catch (const std::invalid_argument& e) {
        std::string_view text = e.what();
        constexpr std::string_view prefix = "vireon: ";
        if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
        throw std::invalid_argument("vireon: pair " + std::to_string(index) + ", " +
                                    std::string(text));
    }
}

// Zero over p's alphabet, reusing g's storage once it has some.
void reset_to_zero(AlignParams& g, const AlignParams& p) {
    if (g.alphabet != p.alphabet || g.matrix.size() != p.matrix.size()) {
        g = AlignParams::zero_like(p);
        return;
    }
    std::fill(g.matrix.begin(), g.matrix.end(), 0.0);
    g.gap_open_a = g.gap_extend_a = g.gap_open_b = g.gap_extend_b = 0.0;
}

// The summed gradient must not depend on the worker count or on timing, so problems are
// claimed in blocks of consecutive indices, each block's gradients are added in index
// order into that block's own sum, and the block sums are added in block order after the
// join. The block size depends only on the problem count and the alphabet: one problem a
// block while the sums fit in kBlockSumBytes (the total is then exactly the in-order sum
// of the problems' gradients), larger blocks beyond.
constexpr std::size_t kBlockSumBytes = std::size_t{8} << 20;

uint64_t problems_per_block(uint64_t problem_count, const AlignParams& params) {
    const std::size_t sum_bytes = params.matrix.size() * sizeof(double) + sizeof(AlignParams);
    const uint64_t max_blocks = std::max<uint64_t>(1, kBlockSumBytes / sum_bytes);
    return std::max<uint64_t>(1, (problem_count + max_blocks - 1) / max_blocks);
}

// The shared state of one call, read by every worker.
struct CallState {
    const std::vector<ProblemInstance>& problems;
    uint64_t problem_count;
    uint64_t block_size;
    uint64_t block_count;
    std::atomic<uint64_t>& next_block;
    BatchResult& result;
    std::vector<AlignParams>& block_grads;  // one sum per block; empty under grad_mode "none"
};

// The problem loop of one engine type: claims blocks of problems until the counter passes
// the block count, writes their scores and adds their gradients into the block's sum. One
// engine, one buffer and one pair of code vectors serve every problem the worker claims.
template <class E, class T>
void run_problems(const BatchAlignerT<T>& aligner, CallState& call) {
    E engine{};
    if constexpr (E::banded)
        preset(engine, aligner.kernel(), TracebackMode::Pointers);
    else
        preset(engine, aligner.kernel(), auto_full_traceback<T, E::model>());
    DpBufferT<T> buf;
    std::vector<uint8_t> codes_a;
    std::vector<uint8_t> codes_b;
    // Soft gradients are formed per problem and then added, so that a block's sum rounds
    // exactly like adding the problems' own gradients in turn. Hard counts are whole
    // numbers and are added straight into the block's sum.
    AlignParams problem_grad;

    const AlignParams& params = aligner.params();
    const Alphabet& alphabet = *params.alphabet;
    for (;;) {
        const uint64_t block = call.next_block.fetch_add(1, std::memory_order_relaxed);
        if (block >= call.block_count) return;
        AlignParams* block_grad = call.block_grads.empty() ? nullptr : &call.block_grads[block];
        const uint64_t end = std::min(call.problem_count, (block + 1) * call.block_size);
        for (uint64_t i = block * call.block_size; i < end; ++i) {
            const ProblemInstance& problem = call.problems[i];
            encode_checked(alphabet, problem.a, codes_a, i, 'a');
            encode_checked(alphabet, problem.b, codes_b, i, 'b');
            if constexpr (E::banded) {
                // A guide of the wrong length, or with columns beyond n, would make the
                // engine read outside its tables.
                check_problem_band(problem, codes_a.size(), codes_b.size(), aligner.band(), i);
                engine.set_problem(codes_a, codes_b, params, aligner.band(),
                                   std::vector<int32_t>(problem.guide_j));
            } else {
                engine.set_problem(codes_a, codes_b, params, aligner.band());
            }
            switch (aligner.grad_mode()) {
                case GradMode::Hard:
                    engine.compute_viterbi(buf);
                    call.result.scores[i] = engine.score();
                    hard_grad(engine, buf, *block_grad);
                    break;
                case GradMode::Soft:
                    engine.compute_forward_back(buf);
                    call.result.scores[i] = engine.score();
                    reset_to_zero(problem_grad, params);
                    soft_grad(engine, buf, problem_grad);
                    *block_grad += problem_grad;
                    break;
                default:
                    // Only the score: no table is kept (rolling rows, or the linear-memory
                    // traceback where the score is a traced path's sum; the hard score).
                    compute_viterbi_score(engine, buf);
                    call.result.scores[i] = engine.score();
                    break;
            }
        }
    }
}

template <class T, template <class, DpModel> class Engine>
void run_model(DpModel model, const BatchAlignerT<T>& aligner, CallState& call) {
    switch (model) {
        case DpModel::NwLinear:
            return run_problems<Engine<T, DpModel::NwLinear>>(aligner, call);
        case DpModel::SwLinear:
            return run_problems<Engine<T, DpModel::SwLinear>>(aligner, call);
        case DpModel::NwAffine:
            return run_problems<Engine<T, DpModel::NwAffine>>(aligner, call);
        case DpModel::SwAffine:
            return run_problems<Engine<T, DpModel::SwAffine>>(aligner, call);
    }
}

}  // namespace

template <class T>
BatchAlignerT<T>::BatchAlignerT(const AlignParams& params, int32_t band,
                                const std::string& gap_model, const std::string& mode,
                                const std::string& grad_mode, int32_t n_threads,
                                const std::string& kernel)
    : band_(band), n_threads_(n_threads) {
    // The order in which bad arguments are reported.
    gap_model_ = parse_gap_model(gap_model);
    mode_ = parse_align_mode(mode);
    grad_mode_ = parse_grad_mode(grad_mode);
    // The aligner keeps a copy of the parameters, so they are checked once, here; the
    // path sums of a float fill depend on the problems too, and are checked per call.
    check_params_usable(params);
    if (grad_mode_ != GradMode::Soft) check_params_fit_fill<T>(params, 0);
    params_ = params;
    kernel_ = parse_kernel(kernel);
}

template <class T>
BatchResult BatchAlignerT<T>::align(const std::vector<std::string>& sequences_a,
                                    const std::vector<std::string>& sequences_b,
                                    const std::vector<std::string>& aligned_a,
                                    const std::vector<std::string>& aligned_b) const {
    const std::size_t count = sequences_a.size();
    if (sequences_b.size() != count)
        throw std::invalid_argument("sequences_a and sequences_b must have the same length");
    const bool guided = !aligned_a.empty();
    if (guided && (aligned_a.size() != count || aligned_b.size() != count))
        throw std::invalid_argument("aligned_a and aligned_b must have the same length as sequences");
    std::vector<ProblemInstance> problems;
    problems.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ProblemInstance& p = problems.emplace_back();
        p.a = sequences_a[i];
        p.b = sequences_b[i];
        if (guided) {
            p.guide_j = guide_j_from_aligned(aligned_a[i], aligned_b[i]);
            p.b_symbols = aligned_symbol_count(aligned_b[i]);
        }
    }
    return align(problems);
}

template <class T>
BatchResult BatchAlignerT<T>::align(const std::vector<ProblemInstance>& problems) const {
    // A negative half-width is no band at all; refused whatever the problems, so that a
    // call never depends on whether its first problem happens to carry a guide.
    if (band_ < 0)
        throw std::invalid_argument("vireon: band half-width must be >= 0, got " +
                                    std::to_string(band_));
    const uint64_t problem_count = problems.size();
    BatchResult result{std::vector<double>(problems.size(), 0.0), AlignParams::zero_like(params_)};
    if (problem_count == 0) return result;

    const bool first_guided = !problems[0].guide_j.empty();
    if (band_ == 0) {
        for (const ProblemInstance& p : problems) {
            if (p.guide_j.empty() == first_guided)
                throw std::invalid_argument(
                    "vireon: mixed batch with band == 0 \xe2\x80\x94 some problems carry a guide_j "
                    "and others don't. All problems in one align() call must either all supply a "
                    "guide_j or none of them; split into separate align() calls, or set band > 0 "
                    "so an unguided problem gets an automatic diagonal guide instead.");
        }
    }
    if (grad_mode_ != GradMode::Soft) {
        // The longest path of any problem (one code per byte, so the byte lengths are m
        // and n), checked before any worker starts so the refusal does not depend on timing.
        uint64_t steps = 0;
        for (const ProblemInstance& p : problems)
            steps = std::max<uint64_t>(steps, uint64_t{p.a.size()} + p.b.size());
        check_params_fit_fill<T>(params_, steps);
    }
    const bool banded = band_ > 0 || first_guided;
    const DpModel model = static_cast<DpModel>(static_cast<int32_t>(gap_model_) * 2 +
                                               static_cast<int32_t>(mode_));

    const uint64_t block_size = problems_per_block(problem_count, params_);
    const uint64_t block_count = (problem_count + block_size - 1) / block_size;
    std::vector<AlignParams> block_grads;
    if (grad_mode_ != GradMode::None) block_grads.assign(block_count, result.grad);
    std::atomic<uint64_t> next_block{0};
    CallState call{problems, problem_count, block_size, block_count, next_block, result, block_grads};
    auto align_worker = [&] {
        if (banded)
            run_model<T, BandedDpEngineT>(model, *this, call);
        else
            run_model<T, FullDpEngineT>(model, *this, call);
    };
    const int32_t workers = static_cast<int32_t>(std::min<int64_t>(
        n_threads_, static_cast<int64_t>(std::min<uint64_t>(
                        block_count, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())))));
    run_workers_guarded(workers, align_worker);
    for (const AlignParams& g : block_grads) result.grad += g;
    return result;
}

template class BatchAlignerT<float>;
template class BatchAlignerT<double>;

}  // namespace vireon

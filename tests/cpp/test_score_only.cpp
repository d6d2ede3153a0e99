// Score-only Viterbi (rolling rows, no tables) against the full-table fills: the same score
// bits and, for local models, the same end cell (and for affine models the same end state),
// for every model, element type and kernel level, on seeded random problems whose sizes sit
// around lane and segment boundaries, with ties, signed zeros and infinite costs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "float_double.hpp"
#include "batch/batch_aligner.hpp"
#include "engines/engines.hpp"
#include "engines/score_only.hpp"
#include "kernels/isa.hpp"
#include "model/alphabet.hpp"
#include "model/dp_buffer.hpp"
#include "model/options.hpp"
#include "model/params.hpp"
#include "pairs/one_shot.hpp"

namespace {

using namespace vireon;

enum class Kind {
    Integer, Fractional, SignedZeros, Forbidden, MinusInfScores, NoPositive, Tiny, NegativeCosts
};

constexpr Kind kKinds[] = {Kind::Integer,        Kind::Fractional,     Kind::SignedZeros,
                           Kind::Forbidden,      Kind::MinusInfScores, Kind::NoPositive,
                           Kind::Tiny,           Kind::NegativeCosts};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Integer: return "integer";
        case Kind::Fractional: return "fractional";
        case Kind::SignedZeros: return "signed-zeros";
        case Kind::Forbidden: return "infinite-costs";
        case Kind::MinusInfScores: return "minus-inf-scores";
        case Kind::NoPositive: return "no-positive";
        case Kind::Tiny: return "tiny";
        case Kind::NegativeCosts: return "negative-costs";
    }
    return "?";
}

const std::string kSymbols = "ACGT";

struct Problem {
    std::vector<uint8_t> a, b;
    AlignParams params;
};

Problem random_problem(std::mt19937_64& rng, int32_t m, int32_t n, Kind kind) {
    const int N = 4;
    std::uniform_int_distribution<int> sym(0, N - 1);
    Problem p;
    p.a.resize(m);
    p.b.resize(n);
    for (auto& c : p.a) c = static_cast<uint8_t>(sym(rng));
    for (auto& c : p.b) c = static_cast<uint8_t>(sym(rng));
    auto ri = [&](int lo, int hi) { return double(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    auto rr = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto pick = [&](std::initializer_list<double> v) {
        return *(v.begin() + std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng));
    };
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> mat(N * N);
    double g[4];
    for (int k = 0; k < N * N; ++k) {
        switch (kind) {
            case Kind::Integer: case Kind::Forbidden: case Kind::NegativeCosts:
                mat[k] = ri(-3, 3);
                break;
            case Kind::Fractional: mat[k] = rr(-2.0, 2.0); break;
            case Kind::SignedZeros: mat[k] = pick({0.0, -0.0, -0.0, 1.0, -1.0}); break;
            case Kind::MinusInfScores: mat[k] = pick({-inf, 2.0, -1.0, 0.5}); break;
            case Kind::NoPositive: mat[k] = ri(-3, 0); break;
            case Kind::Tiny: mat[k] = rr(-1.0, 1.0) * 1e-30; break;
        }
    }
    for (double& c : g) {
        switch (kind) {
            case Kind::Integer: case Kind::MinusInfScores: case Kind::NoPositive: c = ri(0, 3); break;
            case Kind::Fractional: c = rr(0.0, 1.5); break;
            case Kind::SignedZeros: c = pick({0.0, -0.0, 1.0}); break;
            case Kind::Forbidden: c = pick({inf, 1.0, 0.0}); break;
            case Kind::Tiny: c = rr(0.0, 1.0) * 1e-30; break;
            case Kind::NegativeCosts: c = ri(-2, 1); break;
        }
    }
    p.params = AlignParams::from_rows(mat.data(), N, N, kSymbols, g[0], g[1], g[2], g[3]);
    return p;
}

template <class T, DpModel M>
struct Outcome {
    uint64_t bits = 0;
    GridCell end{};
    int32_t state = 0;
};

uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }

// The full-table fill of the engine at the given level and traceback.
template <class T, DpModel M>
Outcome<T, M> full_fill(const Problem& p, IsaLevel level, TracebackMode tb) {
    FullDpEngineT<T, M> e{};
    e.kernel = level;
    e.traceback = tb;
    e.set_problem(p.a, p.b, p.params, 0);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    return {bits_of(e.score()), e.end_cell, e.end_state};
}

// The score-only path, on a buffer whose rows hold garbage from a larger problem first.
template <class T, DpModel M>
Outcome<T, M> score_only(const Problem& p, IsaLevel level, DpBufferT<T>& buf) {
    FullDpEngineT<T, M> e{};
    e.kernel = level;
    e.set_problem(p.a, p.b, p.params, 0);
    compute_viterbi_score(e, buf);
    EXPECT_EQ(e.viterbi_kept, 0);
    EXPECT_EQ(e.striped(), 0);
    return {bits_of(e.score()), e.end_cell, e.end_state};
}

template <class T, DpModel M>
void check_all(uint64_t seed) {
    std::mt19937_64 rng(seed);
    const int32_t ms[] = {0, 1, 2, 3, 4, 5, 7, 9, 16, 17};
    const int32_t ns[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 16, 17, 31, 33, 64, 65};
    DpBufferT<T> scratch;
    // Dirty rows: every rolling row of the buffer starts full of values of another problem.
    {
        std::mt19937_64 r2(seed ^ 0x9e37);
        const Problem big = random_problem(r2, 40, 80, Kind::Integer);
        score_only<T, M>(big, kIsaScalarFallback, scratch);
        score_only<T, M>(big, 0, scratch);
    }
    int failures = 0;
    for (const Kind kind : kKinds) {
        for (const int32_t m : ms) {
            for (const int32_t n : ns) {
                const Problem p = random_problem(rng, m, n, kind);
                const auto ref = full_fill<T, M>(p, kIsaScalarFallback, TracebackMode::Scores);
                for (const IsaLevel level : {kIsaScalarFallback, IsaLevel{0}}) {
                    const auto got = score_only<T, M>(p, level, scratch);
                    // Today's full-table fill at the same level (scores, and pointers too for
                    // the affine models) agrees with the scalar reference as well.
                    const auto same_level = full_fill<T, M>(p, level, TracebackMode::Scores);
                    bool ok = got.bits == ref.bits && same_level.bits == ref.bits;
                    if constexpr (is_local(M)) ok = ok && got.end == ref.end;
                    if constexpr (is_affine(M)) {
                        ok = ok && got.state == ref.state;
                        const auto ptr = full_fill<T, M>(p, level, TracebackMode::Pointers);
                        ok = ok && ptr.bits == ref.bits;
                    }
                    if (!ok && ++failures <= 5) {
                        ADD_FAILURE() << kind_name(kind) << " m=" << m << " n=" << n
                                      << " level=" << level << " score " << std::bit_cast<double>(got.bits)
                                      << " want " << std::bit_cast<double>(ref.bits) << " end ("
                                      << got.end.row << "," << got.end.col << ") want ("
                                      << ref.end.row << "," << ref.end.col << ") state "
                                      << got.state << " want " << ref.state;
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(ScoreOnly, NwLinearFloat) { check_all<float, DpModel::NwLinear>(11); }
TEST(ScoreOnly, SwLinearFloat) { check_all<float, DpModel::SwLinear>(12); }
TEST(ScoreOnly, NwAffineFloat) { check_all<float, DpModel::NwAffine>(13); }
TEST(ScoreOnly, SwAffineFloat) { check_all<float, DpModel::SwAffine>(14); }
TEST(ScoreOnly, NwLinearDouble) { check_all<double, DpModel::NwLinear>(15); }
TEST(ScoreOnly, SwLinearDouble) { check_all<double, DpModel::SwLinear>(16); }
TEST(ScoreOnly, NwAffineDouble) { check_all<double, DpModel::NwAffine>(17); }
TEST(ScoreOnly, SwAffineDouble) { check_all<double, DpModel::SwAffine>(18); }

// Non-finite values that the entry points refuse but an engine can be handed: the linear
// model then leaves the vector path (NaN would break the open-cost-free identity), and the
// result is still the scalar fill's.
TEST(ScoreOnly, LinearWithNaNOrInfiniteRewardsMatchesTheScalarFill) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 60; ++trial) {
        Problem p = random_problem(rng, 1 + trial % 9, 1 + (trial * 7) % 19, Kind::Integer);
        p.params.matrix[trial % 16] = trial % 3 == 0 ? nan : (trial % 3 == 1 ? inf : 1e300);
        if (trial % 5 == 0) p.params.gap_extend_a = -inf;
        auto run = [&]<class T, DpModel M>() {
            const auto ref = full_fill<T, M>(p, kIsaScalarFallback, TracebackMode::Scores);
            DpBufferT<T> buf;
            const auto got = score_only<T, M>(p, 0, buf);
            EXPECT_EQ(got.bits, ref.bits) << "trial " << trial;
            if constexpr (is_local(M)) EXPECT_EQ(got.end, ref.end) << "trial " << trial;
        };
        run.operator()<float, DpModel::NwLinear>();
        run.operator()<float, DpModel::SwLinear>();
        run.operator()<double, DpModel::NwLinear>();
        run.operator()<double, DpModel::SwLinear>();
    }
}

// Longer problems (many lazy-correction passes, local bests rising row after row) and the
// one-shot score functions, which take this path for full tables. A one-shot score is the
// score compute_viterbi gives under the function's traceback: for global affine problems
// above 512 rows the sum along the linear-memory traceback's path, which is the fill's
// optimum bit for bit when every sum is exact (whole-number parameters).
TEST(ScoreOnly, LongProblemsAndOneShotScores) {
    std::mt19937_64 rng(7);
    for (const auto& [m, n] : {std::pair{600, 613}, std::pair{257, 1030}, std::pair{1031, 9}}) {
        for (const Kind kind : {Kind::Integer, Kind::Fractional}) {
            Problem p = random_problem(rng, m, n, kind);
            // Related sequences, so that local bests keep rising.
            for (int32_t j = 0; j < std::min(m, n); ++j)
                if (rng() % 5 != 0) p.b[j] = p.a[j];
            std::string sa, sb;
            for (uint8_t c : p.a) sa += kSymbols[c];
            for (uint8_t c : p.b) sb += kSymbols[c];
            auto run = [&]<class T, DpModel M>() {
                const auto ref = full_fill<T, M>(p, kIsaScalarFallback, TracebackMode::Scores);
                for (const char* kernel : {"scalar_fallback", "auto"}) {
                    const double got = one_shot_score<T, M>(sa, sb, p.params, 0, "", "", kernel);
                    const auto same = full_fill<T, M>(p, parse_kernel(kernel), auto_full_traceback<T, M>());
                    EXPECT_EQ(bits_of(got), same.bits) << m << "x" << n << " " << kind_name(kind)
                                                       << " " << kernel;
                    if (kind == Kind::Integer || m <= 512 || M != DpModel::NwAffine)
                        EXPECT_EQ(bits_of(got), ref.bits) << m << "x" << n << " " << kind_name(kind)
                                                          << " " << kernel;
                }
                DpBufferT<T> buf;
                const auto so = score_only<T, M>(p, 0, buf);
                if constexpr (is_local(M)) EXPECT_EQ(so.end, ref.end);
                if constexpr (is_affine(M)) EXPECT_EQ(so.state, ref.state);
            };
            vireon_test::for_each_type_and_model(run);
        }
    }
}

// Above the cutoff a Hirschberg engine's score is its traced path's sum. Score-only keeps the
// rolling-row fill only where that sum is the fill's optimum bit for bit: whole-number
// parameters, where every sum is exact. That claim, on both sides of 512 rows, around lane
// and segment boundaries, with ties (+-1 scores, unit costs), signed zeros and no positive
// score; and the fractional and infinite kinds, which trace the path instead.
TEST(ScoreOnly, HirschbergEnginesScoreTheirPath) {
    std::mt19937_64 rng(512);
    int kept = 0;
    auto run = [&]<class T, DpModel M>(const Problem& p, const std::string& what) {
        for (const TracebackMode tb : {TracebackMode::Hirschberg, TracebackMode::HirschbergPmax})
            for (const IsaLevel level : {kIsaScalarFallback, IsaLevel{0}}) {
                const auto traced = full_fill<T, M>(p, level, tb);
                FullDpEngineT<T, M> e{};
                e.kernel = level;
                e.traceback = tb;
                e.set_problem(p.a, p.b, p.params, 0);
                DpBufferT<T> buf;
                compute_viterbi_score(e, buf);
                EXPECT_EQ(bits_of(e.score()), traced.bits)
                    << what << (tb == TracebackMode::Hirschberg ? " exact" : " pmax") << " level " << level;
                if (score_only_detail::path_sums_exact(e) && p.a.size() > 512 && e.score() != 0.0) ++kept;
            }
    };
    const int32_t ms[] = {511, 512, 513, 530};
    const int32_t ns[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33};
    const Kind kinds[] = {Kind::Integer, Kind::NoPositive, Kind::SignedZeros, Kind::Fractional,
                          Kind::Forbidden, Kind::MinusInfScores};
    for (const int32_t m : ms)
        for (const int32_t n : ns)
            for (int k = 0; k <= int(std::size(kinds)); ++k) {
                Problem p;
                std::string what;
                if (k < int(std::size(kinds))) {
                    p = random_problem(rng, m, n, kinds[k]);
                    what = kind_name(kinds[k]);
                } else {
                    // Ties everywhere: periodic sequences, +-1 scores, unit costs.
                    p = random_problem(rng, m, n, Kind::Integer);
                    for (int32_t i = 0; i < m; ++i) p.a[i] = uint8_t(i % 2);
                    for (int32_t j = 0; j < n; ++j) p.b[j] = uint8_t((j / 2) % 2);
                    std::vector<double> mat(16, -1.0);
                    for (int x = 0; x < 4; ++x) mat[x * 5] = 1.0;
                    p.params = AlignParams::from_rows(mat.data(), 4, 4, kSymbols, 1, 1, 1, 1);
                    what = "ties";
                }
                what += " " + std::to_string(m) + "x" + std::to_string(n);
                run.operator()<float, DpModel::NwAffine>(p, what + " float");
                run.operator()<double, DpModel::NwAffine>(p, what + " double");
            }
    EXPECT_GT(kept, 300);  // the fill itself is what most integer problems above 512 rows ran
}

// The stateless batch aligner under grad_mode "none" takes the same path on full tables:
// every problem's score is the full-table fill's, whatever the thread count.
TEST(ScoreOnly, BatchAlignerWithoutGradients) {
    std::mt19937_64 rng(3);
    std::vector<Problem> problems;
    std::vector<std::string> sa, sb;
    for (int k = 0; k < 24; ++k) {
        problems.push_back(random_problem(rng, k % 11, (k * 5) % 23, kKinds[k % 2]));
        problems.back().params = problems.front().params;  // one aligner, one parameter set
        std::string x, y;
        for (uint8_t c : problems.back().a) x += kSymbols[c];
        for (uint8_t c : problems.back().b) y += kSymbols[c];
        sa.push_back(x);
        sb.push_back(y);
    }
    auto run = [&]<class T, DpModel M>(const char* gap_model, const char* mode) {
        for (const char* kernel : {"scalar_fallback", "auto"}) {
            for (const int32_t threads : {1, 3}) {
                const BatchAlignerT<T> al(problems.front().params, 0, gap_model, mode, "none",
                                          threads, kernel);
                const BatchResult r = al.align(sa, sb, {}, {});
                for (std::size_t k = 0; k < problems.size(); ++k) {
                    const auto ref = full_fill<T, M>(problems[k], kIsaScalarFallback,
                                                     TracebackMode::Scores);
                    EXPECT_EQ(bits_of(r.scores[k]), ref.bits)
                        << gap_model << " " << mode << " " << kernel << " problem " << k;
                }
            }
        }
    };
    run.operator()<float, DpModel::NwLinear>("linear", "global");
    run.operator()<float, DpModel::SwLinear>("linear", "local");
    run.operator()<float, DpModel::NwAffine>("affine", "global");
    run.operator()<float, DpModel::SwAffine>("affine", "local");
    run.operator()<double, DpModel::NwLinear>("linear", "global");
    run.operator()<double, DpModel::SwLinear>("linear", "local");
    run.operator()<double, DpModel::NwAffine>("affine", "global");
    run.operator()<double, DpModel::SwAffine>("affine", "local");
}

// The striped local fills (tables, pointers, score-only) find the best cell from per-lane
// maxima when no value can be NaN, and by the cell-by-cell rule otherwise: both against the
// scalar fill, on rows whose best rises row after row, with ties across lanes (periodic
// sequences), negative costs (surplus columns then hold large values) and scores near
// overflow (the per-lane path must step aside when sums could reach infinity).
TEST(LocalBestCell, StripedFillsMatchTheScalarFill) {
    std::mt19937_64 rng(21);
    int cases = 0;
    auto run = [&]<class T>(const Problem& p, const std::string& what) {
        constexpr DpModel M = DpModel::SwAffine;
        const auto ref = full_fill<T, M>(p, kIsaScalarFallback, TracebackMode::Scores);
        DpBufferT<T> buf;
        const auto outs = {full_fill<T, M>(p, 0, TracebackMode::Scores),
                           full_fill<T, M>(p, 0, TracebackMode::Pointers), score_only<T, M>(p, 0, buf)};
        for (const auto& got : outs) {
            EXPECT_EQ(got.bits, ref.bits) << what;
            EXPECT_EQ(got.end, ref.end) << what << " end (" << got.end.row << "," << got.end.col
                                        << ") want (" << ref.end.row << "," << ref.end.col << ")";
            EXPECT_EQ(got.state, ref.state) << what;
        }
        ++cases;
    };
    const double big[] = {1.0, 1e30, 1e36, 3e37, 1e300, 1e307};
    for (const int32_t m : {1, 5, 40, 130}) {
        for (const int32_t n : {1, 3, 4, 5, 7, 9, 33, 131}) {
            for (const int period : {1, 2, 3, 4, 0}) {
                for (const double scale : big) {
                    Problem p = random_problem(rng, m, n, period % 2 ? Kind::Integer : Kind::NegativeCosts);
                    // Periodic or related b: equal values in many lanes of a row.
                    for (int32_t j = 0; j < n; ++j)
                        p.b[j] = period > 0 ? uint8_t(j % period) : (j < m ? p.a[j] : p.b[j]);
                    for (int32_t i = 0; i < m; ++i)
                        if (period > 0) p.a[i] = uint8_t(i % period);
                    for (double& x : p.params.matrix) x *= scale;
                    p.params.gap_open_a *= scale;
                    p.params.gap_extend_a *= scale;
                    const std::string what = std::to_string(m) + "x" + std::to_string(n) +
                                             " period " + std::to_string(period) + " scale " +
                                             std::to_string(scale);
                    run.template operator()<float>(p, what + " float");
                    run.template operator()<double>(p, what + " double");
                }
            }
        }
    }
    EXPECT_GT(cases, 1000);
}

// The buffer it is handed holds rows only: nothing of the size of a table.
TEST(ScoreOnly, KeepsNoTable) {
    std::mt19937_64 rng(5);
    const Problem p = random_problem(rng, 300, 500, Kind::Integer);
    auto run = [&]<class T, DpModel M>() {
        for (const IsaLevel level : {kIsaScalarFallback, IsaLevel{0}}) {
            DpBufferT<T> buf;
            FullDpEngineT<T, M> e{};
            e.kernel = level;
            e.set_problem(p.a, p.b, p.params, 0);
            compute_viterbi_score(e, buf);
            std::size_t largest = 0;
            buf.for_each_table([&](auto& v) { largest = std::max(largest, v.size()); });
            EXPECT_LE(largest, std::size_t{4} * 512) << "level " << level;
            // No table: a gradient or traceback refuses this engine.
            EXPECT_THROW(e.require_viterbi(), std::logic_error);
        }
    };
    run.operator()<float, DpModel::NwLinear>();
    run.operator()<float, DpModel::SwAffine>();
    run.operator()<double, DpModel::SwLinear>();
    run.operator()<double, DpModel::NwAffine>();
}

}  // namespace

// Score-only Viterbi of banded engines (two rolling rows of the band's width) against the
// banded fill on compact tables, against an independent textbook banded recurrence, and
// against the full table where the band covers it: the same score bits, local end cell and
// affine end state, for every model, element type and kernel level, on random problems
// with random guides (gapped strings, tracebacks, jumps, guides that end short), half-widths
// 0 to wide, empty and one-symbol sequences, ties, signed zeros and infinite costs; and on
// rows that hold another problem's values (or NaN) before the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "float_double.hpp"
#include "affine_reference.hpp"
#include "batch/batch_aligner.hpp"
#include "engines/band.hpp"
#include "engines/engines.hpp"
#include "engines/guide.hpp"
#include "engines/score_only.hpp"
#include "engines/traceback.hpp"
#include "kernels/isa.hpp"
#include "model/dp_buffer.hpp"
#include "pairs/one_shot.hpp"

using namespace vireon;
using affine_test::Gotoh;
using affine_test::Kind;
using affine_test::Problem;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

struct Outcome {
    double score = 0.0;
    GridCell end{};
    int32_t state = 0;
};

template <class E>
E make_engine(IsaLevel level, TracebackMode tb = TracebackMode::Pointers) {
    E e{};
    e.hb_cutoff = 512;
    e.lanes = 1;
    e.traceback = tb;
    e.kernel = level;
    return e;
}

// The banded fill on compact tables, in a buffer of its own.
template <class T, DpModel Mo>
Outcome banded_tables(const Problem& p, IsaLevel level) {
    auto e = make_engine<BandedDpEngineT<T, Mo>>(level);
    e.set_problem(p.a, p.b, p.params, p.bw, p.guide);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    return {e.score(), e.end_cell, e.end_state};
}

// Every rolling row a banded score-only call may use, grown past what it needs and filled
// with `poison`: a row the call does not write before reading shows in its result.
template <class T>
void poison_rows(DpBufferT<T>& buf, std::size_t len, T poison) {
    for (auto* v : {&buf.cur_M, &buf.cur_X, &buf.cur_Y, &buf.prev_M, &buf.prev_X, &buf.prev_Y,
                    &buf.subst_row}) {
        grow_to(*v, len);
        std::fill(v->begin(), v->end(), poison);
    }
}

template <class T, DpModel Mo>
Outcome banded_score_only(const Problem& p, IsaLevel level, DpBufferT<T>& buf) {
    auto e = make_engine<BandedDpEngineT<T, Mo>>(level);
    e.set_problem(p.a, p.b, p.params, p.bw, p.guide);
    compute_viterbi_score(e, buf);
    EXPECT_EQ(e.viterbi_kept, 0);
    // No table: a traceback or gradient refuses this engine.
    EXPECT_THROW(e.require_viterbi(), std::logic_error);
    return {e.score(), e.end_cell, e.end_state};
}

template <class T, DpModel Mo>
Outcome full_table(const Problem& p) {
    auto e = make_engine<FullDpEngineT<T, Mo>>(kIsaScalarFallback, TracebackMode::Scores);
    e.set_problem(p.a, p.b, p.params, 0);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    return {e.score(), e.end_cell, e.end_state};
}

bool same_bits(double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); }

// What a model's result is made of: the score always, the end cell of a local model, the
// end state of an affine one.
template <DpModel Mo>
bool same_result(const Outcome& x, const Outcome& y) {
    bool ok = same_bits(x.score, y.score);
    if constexpr (is_local(Mo)) ok = ok && x.end == y.end;
    if constexpr (is_affine(Mo)) ok = ok && x.state == y.state;
    return ok;
}

std::string describe(const Outcome& o) {
    return std::to_string(o.score) + " at (" + std::to_string(o.end.row) + "," +
           std::to_string(o.end.col) + ") state " + std::to_string(o.state);
}

// Parameter edits on top of the reference's random problems.
enum class Edit { None, SignedZeros, InfiniteCosts, MinusInfScores, NegativeCosts };
constexpr Edit kEdits[] = {Edit::None, Edit::SignedZeros, Edit::InfiniteCosts,
                           Edit::MinusInfScores, Edit::NegativeCosts};

void edit_params(std::mt19937& rng, Problem& p, Edit edit) {
    auto pick = [&](std::initializer_list<double> v) {
        return *(v.begin() + std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng));
    };
    AlignParams& q = p.params;
    switch (edit) {
        case Edit::None: break;
        case Edit::SignedZeros:
            for (double& x : q.matrix) x = pick({0.0, -0.0, -0.0, 1.0, -1.0});
            q.gap_open_a = pick({0.0, -0.0, 1.0});
            q.gap_extend_a = pick({0.0, -0.0, 1.0});
            q.gap_open_b = pick({0.0, -0.0, 1.0});
            q.gap_extend_b = pick({0.0, -0.0, 1.0});
            break;
        case Edit::InfiniteCosts:
            q.gap_open_a = pick({kInf, q.gap_open_a});
            q.gap_extend_a = pick({kInf, q.gap_extend_a});
            q.gap_open_b = pick({kInf, q.gap_open_b});
            q.gap_extend_b = pick({kInf, q.gap_extend_b});
            break;
        case Edit::MinusInfScores:
            for (double& x : q.matrix) x = pick({-kInf, x, x});
            break;
        case Edit::NegativeCosts:
            q.gap_open_a = pick({-1.0, 0.0, 1.0});
            q.gap_extend_a = pick({-1.0, 0.0, 0.5});
            q.gap_open_b = pick({-1.0, 0.0, 1.0});
            q.gap_extend_b = pick({-1.0, 0.0, 0.5});
            break;
    }
}

// A random path through the whole problem spelled as gapped strings (symbols as 'x').
void random_aligned(std::mt19937& rng, std::size_t m, std::size_t n, std::string& sa,
                    std::string& sb) {
    sa.clear();
    sb.clear();
    std::size_t i = 0, j = 0;
    std::uniform_int_distribution<int> pick(0, 3);
    while (i < m || j < n) {
        int mv = pick(rng);  // 0, 1 diagonal, 2 vertical, 3 horizontal
        if (i == m) mv = 3;
        if (j == n) mv = 2;
        sa += mv == 3 ? '-' : 'x';
        sb += mv == 2 ? '-' : 'x';
        i += mv != 3;
        j += mv != 2;
    }
}

enum class GuideKind { Diagonal, GappedStrings, Traceback, Jumps };
constexpr GuideKind kGuides[] = {GuideKind::Diagonal, GuideKind::GappedStrings,
                                 GuideKind::Traceback, GuideKind::Jumps};

// The guide of a full-table traceback of the problem (the model's own optimal path).
template <class T, DpModel Mo>
std::vector<int32_t> traceback_guide_of(const Problem& p) {
    auto e = make_engine<FullDpEngineT<T, Mo>>(kIsaScalarFallback);
    e.set_problem(p.a, p.b, p.params, 0);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    return traceback_guide(e, buf);
}

template <class T, DpModel Mo>
void set_guide(std::mt19937& rng, Problem& p, GuideKind kind) {
    p.guide.clear();
    std::string sa, sb;
    switch (kind) {
        case GuideKind::Diagonal: break;
        case GuideKind::GappedStrings:
            random_aligned(rng, p.a.size(), p.b.size(), sa, sb);
            p.guide = guide_j_from_aligned(sa, sb);
            break;
        case GuideKind::Traceback: p.guide = traceback_guide_of<T, Mo>(p); break;
        case GuideKind::Jumps:
            // Non-decreasing with steps up to 3, may end short of n (affine_test's styles
            // 2 and 3); the half-width is set by the caller.
            do affine_test::random_band(rng, p);
            while (p.guide.empty());
            break;
    }
}

// One problem, one model, one element type: the score-only call at both kernel levels on
// a buffer whose rows are poisoned, against the compact fill at that level, the textbook
// banded recurrence, and (band covering the table) the full table.
template <class T, DpModel Mo>
int check_problem(const Problem& p, DpBufferT<T>& dirty, int& covered, const std::string& what) {
    int failures = 0;
    Problem ref_problem = p;
    if (!is_affine(Mo)) ref_problem.params.gap_open_a = ref_problem.params.gap_open_b = 0.0;
    const Gotoh<T> ref(ref_problem, is_local(Mo), true);
    const Outcome textbook{static_cast<double>(ref.score), GridCell{ref.end_i, ref.end_j},
                           ref.end_state};
    const bool covers = p.bw >= static_cast<int32_t>(p.a.size() + p.b.size());
    const Outcome whole = full_table<T, Mo>(p);
    if (covers) ++covered;
    for (const IsaLevel level : {kIsaScalarFallback, IsaLevel{0}}) {
        const Outcome tables = banded_tables<T, Mo>(p, level);
        const std::size_t len = 2 * (p.b.size() + 4);
        poison_rows<T>(dirty, len, (failures + level) % 2 ? std::numeric_limits<T>::quiet_NaN()
                                                          : std::numeric_limits<T>::max());
        const Outcome got = banded_score_only<T, Mo>(p, level, dirty);
        bool ok = same_result<Mo>(got, tables);
        // The linear models leave the end state alone.  Their textbook form adds an open
        // cost of 0 to each border, which can turn -0 into +0: equal values suffice there.
        ok = ok && (is_affine(Mo) ? same_bits(got.score, textbook.score)
                                  : got.score == textbook.score);
        if constexpr (is_local(Mo)) ok = ok && got.end == textbook.end;
        if constexpr (is_affine(Mo)) ok = ok && got.state == textbook.state;
        if (covers) ok = ok && same_result<Mo>(got, whole);
        if (!ok && ++failures <= 3)
            ADD_FAILURE() << what << " level " << level << ": score-only " << describe(got)
                          << ", tables " << describe(tables) << ", textbook " << describe(textbook)
                          << ", full " << describe(whole);
    }
    return failures;
}

template <class T, DpModel Mo>
void random_problems(unsigned seed) {
    std::mt19937 rng(seed);
    DpBufferT<T> dirty;
    int failures = 0, covered = 0, cases = 0;
    const int32_t widths[] = {0, 1, 2, 5, -1};  // -1: wider than the table
    for (int rep = 0; rep < 120; ++rep) {
        for (const Edit edit : kEdits) {
            Problem base = affine_test::random_problem(
                rng, rep % 2 ? Kind::IntegerTies : Kind::FloatRounding, 14, 14);
            // Empty and one-symbol sequences on either side, now and then.
            if (rep % 7 == 0) base.a.resize(rep % 2);
            if (rep % 11 == 0) base.b.resize((rep / 11) % 2);
            edit_params(rng, base, edit);
            for (const GuideKind gk : kGuides) {
                Problem p = base;
                set_guide<T, Mo>(rng, p, gk);
                for (const int32_t bw : widths) {
                    p.bw = bw >= 0 ? bw : static_cast<int32_t>(p.a.size() + p.b.size()) + 1;
                    const std::string what = "rep " + std::to_string(rep) + " edit " +
                                             std::to_string(static_cast<int>(edit)) + " guide " +
                                             std::to_string(static_cast<int>(gk)) + " bw " +
                                             std::to_string(p.bw) + " m " +
                                             std::to_string(p.a.size()) + " n " +
                                             std::to_string(p.b.size());
                    failures += check_problem<T, Mo>(p, dirty, covered, what);
                    ++cases;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(covered, cases / 6);
}

TEST(BandedScoreOnly, NwLinearFloat) { random_problems<float, DpModel::NwLinear>(101); }
TEST(BandedScoreOnly, SwLinearFloat) { random_problems<float, DpModel::SwLinear>(102); }
TEST(BandedScoreOnly, NwAffineFloat) { random_problems<float, DpModel::NwAffine>(103); }
TEST(BandedScoreOnly, SwAffineFloat) { random_problems<float, DpModel::SwAffine>(104); }
TEST(BandedScoreOnly, NwLinearDouble) { random_problems<double, DpModel::NwLinear>(105); }
TEST(BandedScoreOnly, SwLinearDouble) { random_problems<double, DpModel::SwLinear>(106); }
TEST(BandedScoreOnly, NwAffineDouble) { random_problems<double, DpModel::NwAffine>(107); }
TEST(BandedScoreOnly, SwAffineDouble) { random_problems<double, DpModel::SwAffine>(108); }

// Values the entry points refuse but an engine can be handed (NaN, an infinite reward): the
// rolling rows run the compact fill's own arithmetic, so the results still agree (a NaN's
// sign is left to the compiler, which may fold a negation into a product: any NaN is NaN).
TEST(BandedScoreOnly, NonFiniteParametersGiveTheCompactFillsBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::mt19937 rng(55);
    int checked = 0;
    for (int trial = 0; trial < 80; ++trial) {
        Problem p = affine_test::random_problem(rng, Kind::FloatRounding, 12, 12);
        p.params.matrix[trial % p.params.matrix.size()] = trial % 2 ? nan : kInf;
        if (trial % 3 == 0) p.params.gap_extend_a = trial % 2 ? nan : -kInf;
        if (trial % 5 == 0) p.params.gap_open_b = nan;
        affine_test::random_band(rng, p);
        auto run = [&]<class T, DpModel Mo>() {
            for (const IsaLevel level : {kIsaScalarFallback, IsaLevel{0}}) {
                DpBufferT<T> buf;
                const Outcome got = banded_score_only<T, Mo>(p, level, buf);
                Outcome want = banded_tables<T, Mo>(p, level);
                if (std::isnan(got.score) && std::isnan(want.score)) want.score = got.score;
                EXPECT_TRUE(same_result<Mo>(got, want))
                    << "trial " << trial << " level " << level << ": " << describe(got)
                    << " want " << describe(want);
                ++checked;
            }
        };
        run.operator()<float, DpModel::NwLinear>();
        run.operator()<float, DpModel::SwAffine>();
        run.operator()<double, DpModel::SwLinear>();
        run.operator()<double, DpModel::NwAffine>();
        run.operator()<double, DpModel::SwAffine>();
    }
    EXPECT_EQ(checked, 80 * 5 * 2);
}

// Spells a random path through seq_a and seq_b as their gapped strings.
void random_alignment_of(std::mt19937& rng, const std::string& x, const std::string& y,
                         std::string& gx, std::string& gy) {
    random_aligned(rng, x.size(), y.size(), gx, gy);
    for (std::size_t t = 0, i = 0, j = 0; t < gx.size(); ++t) {
        if (gx[t] != '-') gx[t] = x[i++];
        if (gy[t] != '-') gy[t] = y[j++];
    }
}

// Longer problems (local bests rise row after row, windows move every row), and the
// one-shot score functions, which take this path for banded tables: their score is the
// hard gradient's, which fills the compact tables.  Around the diagonal and around a
// random path given as gapped strings (half-width 0 included).
TEST(BandedScoreOnly, LongProblemsAndOneShotScores) {
    std::mt19937 rng(9);
    const std::string symbols = "ACGT";
    for (const auto& [m, n, bw] : {std::tuple{700, 690, 3}, std::tuple{300, 1100, 10},
                                   std::tuple{1000, 40, 0}, std::tuple{500, 500, 60}}) {
        std::string sa, sb;
        std::uniform_int_distribution<int> sym(0, 3), ev(0, 9);
        for (int i = 0; i < m; ++i) sa += symbols[sym(rng)];
        for (int j = 0; j < n; ++j) sb += ev(rng) < 7 && j < m ? sa[j] : symbols[sym(rng)];
        std::string ga, gb;
        random_alignment_of(rng, sa, sb, ga, gb);
        double mat[16];
        for (int x = 0; x < 16; ++x) mat[x] = x % 5 == 0 ? 2.0 : -1.0 + 0.1 * (x % 3);
        const AlignParams params = AlignParams::from_rows(mat, 4, 4, symbols, 1.1, 0.3, 0.7, 0.2);
        auto run = [&]<class T, DpModel Mo>() {
            for (const bool guided : {false, true}) {
                if (!guided && bw == 0) continue;  // that is the full table
                const std::string& xa = guided ? ga : std::string();
                const std::string& xb = guided ? gb : std::string();
                for (const char* kernel : {"scalar_fallback", "auto"}) {
                    const double got = one_shot_score<T, Mo>(sa, sb, params, bw, xa, xb, kernel);
                    const double want =
                        one_shot_hard_grad<T, Mo>(sa, sb, params, bw, xa, xb, kernel).value;
                    EXPECT_TRUE(same_bits(got, want)) << m << "x" << n << " bw " << bw << " guided "
                                                      << guided << " " << kernel << ": " << got
                                                      << " want " << want;
                }
            }
        };
        vireon_test::for_each_type_and_model(run);
    }
}

// The batch aligner under grad_mode "none" with a band, with and without guides: each
// problem's score is the compact banded fill's, whatever the thread count (one buffer per
// worker serves problems of every size in turn).
TEST(BandedScoreOnly, BatchAlignerWithoutGradients) {
    std::mt19937 rng(17);
    const Problem first = affine_test::random_problem(rng, Kind::IntegerTies, 1, 1);
    std::vector<Problem> problems;
    std::vector<std::string> sa, sb, ga, gb;
    for (int k = 0; k < 30; ++k) {
        Problem p = affine_test::random_problem(rng, Kind::IntegerTies, 3 + k % 17, 2 + (k * 7) % 29);
        p.params = first.params;
        std::string x, y, gx, gy;
        for (uint8_t c : p.a) x += p.params.alphabet->symbols[c];
        for (uint8_t c : p.b) y += p.params.alphabet->symbols[c];
        random_alignment_of(rng, x, y, gx, gy);
        problems.push_back(p);
        sa.push_back(x), sb.push_back(y), ga.push_back(gx), gb.push_back(gy);
    }
    auto run = [&]<class T, DpModel Mo>(const char* gap_model, const char* mode) {
        for (const bool guided : {false, true}) {
            for (const int32_t band : {1, 4}) {
                for (const int32_t threads : {1, 3}) {
                    const BatchAlignerT<T> al(first.params, band, gap_model, mode, "none", threads,
                                              "auto");
                    const BatchResult r = guided ? al.align(sa, sb, ga, gb) : al.align(sa, sb, {}, {});
                    for (std::size_t k = 0; k < problems.size(); ++k) {
                        Problem p = problems[k];
                        p.bw = band;
                        if (guided) p.guide = guide_j_from_aligned(ga[k], gb[k]);
                        const Outcome want = banded_tables<T, Mo>(p, kIsaAuto);
                        EXPECT_TRUE(same_bits(r.scores[k], want.score))
                            << gap_model << " " << mode << " guided " << guided << " band "
                            << band << " threads " << threads << " problem " << k;
                    }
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

// The buffer holds rows of the band's width only, nothing of the size of a table, and a
// compact fill on the same engine and buffer afterwards works as on a fresh one.
TEST(BandedScoreOnly, KeepsRowsOfTheBandsWidth) {
    std::mt19937 rng(5);
    Problem p = affine_test::random_problem(rng, Kind::FloatRounding, 1, 1);
    std::uniform_int_distribution<int> sym(0, 3);
    p.a.resize(3000);
    p.b.resize(2500);
    for (auto& c : p.a) c = static_cast<uint8_t>(sym(rng));
    for (auto& c : p.b) c = static_cast<uint8_t>(sym(rng));
    p.bw = 8;
    auto run = [&]<class T, DpModel Mo>() {
        for (const IsaLevel level : {kIsaScalarFallback, IsaLevel{0}}) {
            auto e = make_engine<BandedDpEngineT<T, Mo>>(level);
            e.set_problem(p.a, p.b, p.params, p.bw, p.guide);
            e.alloc_buf();
            DpBufferT<T>& buf = e.own_buffer;
            compute_viterbi_score(e, buf);
            const double score = e.score();
            EXPECT_THROW(e.require_viterbi(), std::logic_error);
            std::size_t largest = 0;
            buf.for_each_table([&](auto& v) { largest = std::max(largest, v.size()); });
            // Rows of a diagonal band of half-width 8: about 2 * 8 + 6 stored columns.
            EXPECT_LE(largest, std::size_t{4} * 8 + 16) << "level " << level;
            e.compute_viterbi(buf);
            EXPECT_TRUE(same_bits(e.score(), score)) << "level " << level;
            EXPECT_NO_THROW(e.require_viterbi());
        }
    };
    run.operator()<float, DpModel::NwLinear>();
    run.operator()<float, DpModel::SwAffine>();
    run.operator()<double, DpModel::SwLinear>();
    run.operator()<double, DpModel::NwAffine>();
}

}  // namespace

// Local bands whose last row stops far short of column n (a short sequence against a long
// one, the guide entering the last row near its start): the corner a global fill reports
// lies outside the last row's stored columns, so nothing may read it there, in rolling
// rows or at the end of the compact tables (an unoptimised address-sanitizer build sees
// such a read; optimised builds drop the unused load).
TEST(BandedScoreOnly, LocalBandsEndingFarShortOfTheLastColumn) {
    std::mt19937 rng(23);
    int checked = 0;
    for (int trial = 0; trial < 12; ++trial) {
        Problem p = affine_test::random_problem(rng, Kind::IntegerTies, 1, 1);
        std::uniform_int_distribution<int> sym(0, 1);
        p.a.resize(1 + trial % 3);
        p.b.resize(150 + 37 * trial);
        for (auto& c : p.a) c = static_cast<uint8_t>(sym(rng));
        for (auto& c : p.b) c = static_cast<uint8_t>(sym(rng));
        // Row after row down the first columns, then along the last row to n.
        const std::string ga = std::string(p.a.size(), 'x') + std::string(p.b.size() - p.a.size(), '-');
        p.guide = guide_j_from_aligned(ga, std::string(p.b.size(), 'x'));
        p.bw = trial % 2;
        auto run = [&]<class T, DpModel Mo>() {
            const Gotoh<T> ref(p, is_local(Mo), true);
            for (const IsaLevel level : {kIsaScalarFallback, IsaLevel{0}}) {
                DpBufferT<T> fresh;  // rows of exactly the band's width
                const Outcome got = banded_score_only<T, Mo>(p, level, fresh);
                const Outcome tables = banded_tables<T, Mo>(p, level);
                EXPECT_TRUE(same_result<Mo>(got, tables)) << "trial " << trial << ": "
                                                          << describe(got) << " tables "
                                                          << describe(tables);
                EXPECT_EQ(got.score, static_cast<double>(ref.score)) << "trial " << trial;
                EXPECT_EQ(got.end, (GridCell{ref.end_i, ref.end_j})) << "trial " << trial;
                ++checked;
            }
        };
        p.params.gap_open_a = p.params.gap_open_b = 0.0;  // what the linear models read
        run.operator()<float, DpModel::SwLinear>();
        run.operator()<double, DpModel::SwLinear>();
    }
    EXPECT_EQ(checked, 12 * 2 * 2);
}

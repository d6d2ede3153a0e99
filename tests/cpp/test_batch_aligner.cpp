// The batch aligner at the C++ level: its problem form (which Python cannot reach with
// mixed guides), its refusals before and inside the workers, and threaded calls of every
// engine type, compared with the one-shot functions of the same model and element type.
// The threaded cases also serve the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/batch_aligner.hpp"
#include "engines/guide.hpp"
#include "pairs/one_shot.hpp"

using namespace vireon;

namespace {

// Builds 4-symbol parameters: every entry is -1.25 except the diagonal at 2.0 and row 0, column 1
// at 0.5. The four gap values all differ from each other.
AlignParams dna_params() {
    std::vector<double> mat(16, -1.25);
    // The diagonal of the row-major 4x4 table sits at c*4+c. For example, c = 2 gives index 10.
    for (int c = 0; c < 4; ++c) mat[c * 4 + c] = 2.0;
    mat[1] = 0.5;  // asymmetric: a row symbol A against a column symbol C
    return AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 3.0, 0.75, 2.5, 1.0);
}

// Each letter is drawn uniformly from ACGT. A length of 0 gives the empty string.
std::string random_dna(std::mt19937& rng, int len) {
    static const char kSymbols[] = "ACGT";
    std::uniform_int_distribution<int> pick(0, 3);
    std::string s;
    for (int k = 0; k < len; ++k) s.push_back(kSymbols[pick(rng)]);
    return s;
}

// Two gapped strings whose gap pattern is the guide g (g[0] = 0, non-decreasing, g[m] <= n),
// ending in column n; the letters are placeholders, only the pattern counts.
std::pair<std::string, std::string> aligned_from_guide(const std::vector<int32_t>& g, int32_t n) {
    // Each row i advances the column by step = g[i] - g[i-1]. A step of 0 puts the row against a
    // gap in b. A step k > 0 puts k-1 b columns against gaps in a, then one matched column. Trace
    // with g = {0,2,2} and n = 3: row 1 gives "-A"/"AA", row 2 adds "A"/"-", and the tail adds
    // "-"/"A". The result is "-AA-" against "AA-A".
    std::string al_a, al_b;
    for (std::size_t i = 1; i < g.size(); ++i) {
        const int32_t step = g[i] - g[i - 1];
        if (step == 0) {
            al_a += 'A';
            al_b += '-';
            continue;
        }
        for (int32_t k = 1; k < step; ++k) {
            al_a += '-';
            al_b += 'A';
        }
        al_a += 'A';
        al_b += 'A';
    }
    // Columns after the last row's column become gaps in a. When m = 0 (g = {0}), this loop alone
    // writes all n columns.
    for (int32_t j = g.back(); j < n; ++j) {
        al_a += '-';
        al_b += 'A';
    }
    return {al_a, al_b};
}

// Returns the message of a std::invalid_argument, or an empty string if fn returns normally. Other
// exception types pass through. Callers often test rfind(msg, 0) == 0, which is a prefix match.
template <class F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Pairs the constructor's option texts with the DpModel value that the one-shot templates take.
struct Model {
    const char* gap_model;
    const char* mode;
    DpModel model;
};
// The four entries cover each gap model with each mode once.
const Model kModels[] = {
    {"linear", "global", DpModel::NwLinear},
    {"linear", "local", DpModel::SwLinear},
    {"affine", "global", DpModel::NwAffine},
    {"affine", "local", DpModel::SwAffine},
};

// The one-shot value and gradient of one problem, by grad mode (gradient zero for "none").
template <class T>
ScoreGrad one_shot(DpModel model, const std::string& grad_mode, const std::string& a,
                   const std::string& b, const AlignParams& p, int32_t band,
                   const std::string& al_a, const std::string& al_b, const std::string& kernel) {
    // The template lambda is instantiated per model through the switch below. Any grad_mode other
    // than "hard" or "soft" takes the score-only branch, which carries a zero gradient.
    auto run = [&]<DpModel M>() -> ScoreGrad {
        if (grad_mode == "hard") return one_shot_hard_grad<T, M>(a, b, p, band, al_a, al_b, kernel);
        if (grad_mode == "soft") return one_shot_soft_grad<T, M>(a, b, p, band, al_a, al_b, kernel);
        return {one_shot_score<T, M>(a, b, p, band, al_a, al_b, kernel), AlignParams::zero_like(p)};
    };
    switch (model) {
        case DpModel::NwLinear: return run.template operator()<DpModel::NwLinear>();
        case DpModel::SwLinear: return run.template operator()<DpModel::SwLinear>();
        case DpModel::NwAffine: return run.template operator()<DpModel::NwAffine>();
        // Any model value not matched above, SwAffine included, lands here.
        default: return run.template operator()<DpModel::SwAffine>();
    }
}

// ASSERT_EQ returns from this function on an alphabet mismatch, so no entries are compared then.
// Entries are indexed by want's size.
void expect_near(const AlignParams& got, const AlignParams& want, double tol, const std::string& what) {
    ASSERT_EQ(got.alphabet, want.alphabet) << what;
    for (std::size_t k = 0; k < want.matrix.size(); ++k)
        EXPECT_NEAR(got.matrix[k], want.matrix[k], tol) << what << " matrix entry " << k;
    EXPECT_NEAR(got.gap_open_a, want.gap_open_a, tol) << what;
    EXPECT_NEAR(got.gap_extend_a, want.gap_extend_a, tol) << what;
    EXPECT_NEAR(got.gap_open_b, want.gap_open_b, tol) << what;
    EXPECT_NEAR(got.gap_extend_b, want.gap_extend_b, tol) << what;
}

// Exact equality, used wherever a result must match to the bit.
void expect_same(const AlignParams& got, const AlignParams& want, const std::string& what) {
    ASSERT_EQ(got.alphabet, want.alphabet) << what;
    EXPECT_EQ(got.matrix, want.matrix) << what;
    EXPECT_EQ(got.gap_open_a, want.gap_open_a) << what;
    EXPECT_EQ(got.gap_extend_a, want.gap_extend_a) << what;
    EXPECT_EQ(got.gap_open_b, want.gap_open_b) << what;
    EXPECT_EQ(got.gap_extend_b, want.gap_extend_b) << what;
}

// Random problems of lengths 0..max_len; every third one empty on one side now and then.
struct Batch {
    // Parallel vectors: index i of each belongs to problem i.
    std::vector<std::string> a, b, al_a, al_b;
    // Without guides, guide_j stays empty. With every_other set, only even indices (0, 2, 4, …)
    // get a guide, derived from the stored aligned pair.
    std::vector<ProblemInstance> problems(bool with_guides, bool every_other = false) const {
        std::vector<ProblemInstance> out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ProblemInstance p{a[i], b[i], {}};
            if (with_guides && (!every_other || i % 2 == 0))
                p.guide_j = guide_j_from_aligned(al_a[i], al_b[i]);
            out.push_back(std::move(p));
        }
        return out;
    }
};

// Both lengths are drawn independently from 0..max_len. The guide has m+1 entries with g[0] = 0.
// Rows take sorted random columns and the last row is forced to n. Example with m = 3 and n = 5:
// draws 4, 1, 5 sort to g = {0,1,4,5}.
Batch random_batch(uint32_t seed, int count, int max_len) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> len(0, max_len);
    Batch batch;
    for (int i = 0; i < count; ++i) {
        batch.a.push_back(random_dna(rng, len(rng)));
        batch.b.push_back(random_dna(rng, len(rng)));
        // A guide that fits: rows spread over the columns, non-decreasing.
        const int32_t m = static_cast<int32_t>(batch.a.back().size());
        const int32_t n = static_cast<int32_t>(batch.b.back().size());
        std::vector<int32_t> g(m + 1, 0);
        std::uniform_int_distribution<int32_t> col(0, n);
        for (int32_t r = 1; r <= m; ++r) g[r] = col(rng);
        // Sorting from the second entry leaves g[0] at 0.
        std::sort(g.begin() + 1, g.end());
        // For m = 0, g has only g[0], which must stay 0, so no forcing happens.
        if (m > 0) g[m] = n;
        auto [al_a, al_b] = aligned_from_guide(g, n);
        batch.al_a.push_back(al_a);
        batch.al_b.push_back(al_b);
    }
    return batch;
}

}  // namespace

// Every engine type at 0, 1 and 8 workers: scores equal the one-shot functions exactly, the
// gradient equals the sum of one-shot gradients (bit for bit with one worker).
template <class T>
void check_against_one_shot() {
    // Expected scores and the gradient sum are built once per combination, in problem order. They
    // are then checked at three worker counts. The run covers 4 models × 3 grad modes × 4 table
    // kinds × 2 kernels × 3 worker counts, which is 288 batch calls per element type.
    const AlignParams p = dna_params();
    const Batch batch = random_batch(17, 24, 30);
    struct Tables {
        int32_t band;
        bool guides;
    };
    // Band 0 unguided, band 3 unguided, band 0 guided and band 2 guided.
    const Tables tables[] = {{0, false}, {3, false}, {0, true}, {2, true}};
    for (const Model& m : kModels) {
        for (const char* grad_mode : {"none", "hard", "soft"}) {
            for (const Tables& t : tables) {
                for (const char* kernel : {"auto", "scalar_fallback"}) {
                    std::vector<double> want_scores;
                    AlignParams want_grad = AlignParams::zero_like(p);
                    for (std::size_t i = 0; i < batch.a.size(); ++i) {
                        // Unguided one-shot calls get empty aligned strings, which is the same
                        // form the batch receives through empty vectors.
                        const ScoreGrad r = one_shot<T>(m.model, grad_mode, batch.a[i], batch.b[i], p,
                                                        t.band, t.guides ? batch.al_a[i] : "",
                                                        t.guides ? batch.al_b[i] : "", kernel);
                        want_scores.push_back(r.value);
                        want_grad += r.grad;
                    }
                    for (int32_t workers : {0, 1, 8}) {
                        const std::string what = std::string(m.gap_model) + " " + m.mode + " " +
                                                 grad_mode + " band " + std::to_string(t.band) +
                                                 (t.guides ? " guided " : " ") + kernel + " workers " +
                                                 std::to_string(workers);
                        // Constructor order: params, band, gap model, mode, grad mode, workers,
                        // kernel.
                        const BatchAlignerT<T> al(p, t.band, m.gap_model, m.mode, grad_mode, workers, kernel);
                        const BatchResult r = t.guides ? al.align(batch.a, batch.b, batch.al_a, batch.al_b)
                                                       : al.align(batch.a, batch.b, {}, {});
                        EXPECT_EQ(r.scores, want_scores) << what;
                        // The gradient is compared exactly at every worker count listed, not only
                        // at one.
                        expect_same(r.grad, want_grad, what);
                    }
                }
            }
        }
    }
}

TEST(BatchAligner, FloatMatchesOneShot) { check_against_one_shot<float>(); }
TEST(BatchAligner, DoubleMatchesOneShot) { check_against_one_shot<double>(); }

// The aligner itself is valid. Only the batch's mix of guided and unguided problems at band 0 is
// refused.
TEST(BatchAligner, MixedGuidesAtBandZeroAreRefusedBeforeAnyWork) {
    const AlignParams p = dna_params();
    const Batch batch = random_batch(5, 6, 8);
    const BatchAlignerT<double> al(p, 0, "affine", "global", "hard", 4, "auto");
    // Problem 0 unguided, later ones guided, and the other way round; a bad symbol in the
    // last problem shows that nothing was aligned before the refusal.
    std::vector<ProblemInstance> mixed = batch.problems(true, true);
    // X is outside the alphabet. The expected error is the mixed-batch one, not a symbol error for
    // this problem, so the mix check has to run first.
    mixed.back().a = "ACGX";
    // problems(true, true) guides even indices. In the first pass problem 0 is guided and problem
    // 1 is not. After the front is erased, an unguided problem leads.
    for (int flip = 0; flip < 2; ++flip) {
        const std::string err = error_of([&] { al.align(mixed); });
        EXPECT_EQ(err.rfind("vireon: mixed batch with band == 0 \xe2\x80\x94 some problems carry a guide_j "
                            "and others don't.", 0), 0u) << err;
        mixed.erase(mixed.begin());
    }
}

TEST(BatchAligner, BandedMixedGuidesKeepTheirOwnOrGetTheDiagonal) {
    const AlignParams p = dna_params();
    const Batch batch = random_batch(9, 20, 25);
    // Even indices carry guides, odd ones none. At band 2 this mix is accepted.
    const std::vector<ProblemInstance> problems = batch.problems(true, true);
    const std::vector<ProblemInstance> before = problems;
    for (int32_t workers : {1, 8}) {
        const BatchAlignerT<double> al(p, 2, "affine", "local", "soft", workers, "auto");
        const BatchResult r = al.align(problems);
        for (std::size_t i = 0; i < problems.size(); ++i) {
            const bool guided = i % 2 == 0;
            // Guided problems match the one-shot result with their own aligned pair. Unguided ones
            // match it with empty aligned strings.
            const ScoreGrad want = one_shot_soft_grad<double, DpModel::SwAffine>(
                batch.a[i], batch.b[i], p, 2, guided ? batch.al_a[i] : "", guided ? batch.al_b[i] : "",
                "auto");
            EXPECT_EQ(r.scores[i], want.value) << "problem " << i << " workers " << workers;
        }
        // The caller's guide_j vectors are left exactly as given after the call.
        for (std::size_t i = 0; i < problems.size(); ++i) EXPECT_EQ(problems[i].guide_j, before[i].guide_j);
    }
}

// For pair 1, a valid guide has m+1 = 5 entries in 0..2. In {0,1,3,3,2}, index 2 is the first
// entry outside that range. The last case has no guides, so only the band of 2147483647 plus n =
// 2, which exceeds int32, triggers the refusal.
TEST(BatchAligner, BadGuidesAreRefusedNamingThePair) {
    const AlignParams p = dna_params();
    struct Case {
        int32_t band;
        std::vector<int32_t> guide;
        const char* message;
    };
    // Problem 1 is "ACGT" against "AC" (m = 4, n = 2); problem 0 is fine.
    const Case cases[] = {
        {1, {0, 1, 2}, "vireon: pair 1, guide_j has 3 entries, expected m+1 = 5"},
        {0, {0, 1, 1, 2, 2, 2, 2}, "vireon: pair 1, guide_j has 7 entries, expected m+1 = 5"},
        {2, {0, 1, 3, 3, 2}, "vireon: pair 1, guide_j[2] = 3 is outside 0..n = 0..2"},
        {0, {0, -1, 1, 2, 2}, "vireon: pair 1, guide_j[1] = -1 is outside 0..n = 0..2"},
        {std::numeric_limits<int32_t>::max(), {}, "vireon: pair 1, band half-width 2147483647 plus length of sequence b 2"},
    };
    for (const Case& c : cases) {
        // Problem 0 (m = 0) gets the one-entry guide {0} exactly when problem 1 has a guide. This
        // keeps the batch unmixed at band 0, so the per-pair guide checks are reached and name
        // pair 1.
        std::vector<ProblemInstance> problems{{"", "", c.guide.empty() ? std::vector<int32_t>{} : std::vector<int32_t>{0}},
                                              {"ACGT", "AC", c.guide}};
        // The same message is expected with one worker and with three.
        for (int32_t workers : {1, 3}) {
            const BatchAlignerT<float> al(p, c.band, "linear", "global", "hard", workers, "auto");
            const std::string err = error_of([&] { al.align(problems); });
            EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        }
    }
}

// A band of -1 is refused for an unguided batch, a guided batch and an empty batch (the trailing
// {}). The message is matched exactly.
TEST(BatchAligner, NegativeBandIsRefusedWhateverTheProblems) {
    const AlignParams p = dna_params();
    const BatchAlignerT<double> al(p, -1, "affine", "global", "hard", 2, "auto");
    const std::vector<ProblemInstance> calls[] = {
        {{"ACGT", "ACG", {}}}, {{"ACGT", "ACG", {0, 1, 2, 3, 3}}}, {}};
    for (const auto& problems : calls)
        EXPECT_EQ(error_of([&] { al.align(problems); }), "vireon: band half-width must be >= 0, got -1");
}

// Pair 1 fails at b position 2, pair 2 at a position 1, and pair 3 at a position 3. Positions
// count from 0. With one worker the lowest-numbered failure is reported. Each erase moves the next
// bad problem to index 1.
TEST(BatchAligner, FirstFailingProblemWinsWithOneWorker) {
    const AlignParams p = dna_params();
    std::vector<ProblemInstance> problems{
        {"ACGT", "ACGT", {}}, {"ACGT", "AC\x01T", {}}, {"AXGT", "ACGT", {}}, {"ACG\xc3\xa9", "A", {}}};
    const BatchAlignerT<double> al(p, 1, "affine", "global", "hard", 1, "auto");
    EXPECT_EQ(error_of([&] { al.align(problems); }),
              "vireon: pair 1, sequence b: character '\\x01' at position 2 is not in alphabet \"ACGT\"");
    problems.erase(problems.begin() + 1);
    EXPECT_EQ(error_of([&] { al.align(problems); }),
              "vireon: pair 1, sequence a: character 'X' at position 1 is not in alphabet \"ACGT\"");
    problems.erase(problems.begin() + 1);
    EXPECT_EQ(error_of([&] { al.align(problems); }),
              "vireon: pair 1, sequence a: character '\\xc3' at position 3 is not in alphabet \"ACGT\"");
    // Several workers: one of the errors is reported, never a result.
    problems.insert(problems.begin(), {"AXGT", "ACGT", {}});
    const BatchAlignerT<double> threaded(p, 1, "affine", "global", "hard", 8, "auto");
    const std::string err = error_of([&] { threaded.align(problems); });
    EXPECT_EQ(err.rfind("vireon: pair ", 0), 0u) << err;
}

TEST(BatchAligner, ListFormChecksInOrder) {
    const AlignParams p = dna_params();
    // The band of -3 is invalid, yet the shape checks below fire first. The symbol X in problem 1
    // is never reached.
    const BatchAlignerT<float> al(p, -3, "affine", "global", "hard", 1, "auto");
    using V = std::vector<std::string>;
    // The sequence counts differ (2 against 1), and that is reported ahead of the mismatched
    // aligned count.
    EXPECT_EQ(error_of([&] { al.align(V{"A", "C"}, V{"A"}, V{"x"}, V{}); }),
              "sequences_a and sequences_b must have the same length");
    EXPECT_EQ(error_of([&] { al.align(V{"A", "X"}, V{"A", "C"}, V{"A", "C"}, V{"A"}); }),
              "aligned_a and aligned_b must have the same length as sequences");
    EXPECT_EQ(error_of([&] { al.align(V{"A", "X"}, V{"A", "C"}, V{"A", "C--"}, V{"A", "C"}); }),
              "aligned strings must have equal length");
    EXPECT_EQ(error_of([&] { al.align(V{"A", "X"}, V{"A", "C"}, V{"A", "-"}, V{"A", "-"}); }),
              "aligned strings have a column with two gaps");
    // Only then the band, before the symbols.
    EXPECT_EQ(error_of([&] { al.align(V{"A", "X"}, V{"A", "C"}, V{}, V{"ignored"}); }),
              "vireon: band half-width must be >= 0, got -3");
}

// An empty call at band 0 and at band 4 gives no scores and a 4x4 zero gradient over the same
// alphabet.
TEST(BatchAligner, EmptyCallsAndDegenerateProblems) {
    const AlignParams p = dna_params();
    for (int32_t band : {0, 4}) {
        const BatchAlignerT<double> al(p, band, "affine", "local", "soft", 8, "auto");
        const BatchResult r = al.align(std::vector<ProblemInstance>{});
        EXPECT_TRUE(r.scores.empty());
        EXPECT_EQ(r.grad.alphabet, p.alphabet);
        EXPECT_EQ(r.grad.matrix, std::vector<double>(16, 0.0));
    }
    // Empty sequences on either side, on full and banded tables, against the one-shot values.
    const std::vector<std::string> a{"", "ACGT", "", "A"};
    const std::vector<std::string> b{"", "", "ACG", "T"};
    for (int32_t band : {0, 1}) {
        for (const Model& m : kModels) {
            const BatchAlignerT<float> al(p, band, m.gap_model, m.mode, "hard", 3, "auto");
            const BatchResult r = al.align(a, b, {}, {});
            for (std::size_t i = 0; i < a.size(); ++i)
                EXPECT_EQ(r.scores[i], one_shot<float>(m.model, "hard", a[i], b[i], p, band, "", "", "auto").value)
                    << m.gap_model << " " << m.mode << " band " << band << " problem " << i;
        }
    }
}

TEST(BatchAligner, OptionTextsInConstructorOrder) {
    const AlignParams p = dna_params();
    // Each call also carries bad texts after the first one. The error names the first bad text in
    // the order gap_model, mode, grad_mode, kernel; the kernel is reported as "backend".
    auto make = [&](const char* g, const char* m, const char* gr, const char* k) {
        return error_of([&] { BatchAlignerT<double>(p, 0, g, m, gr, 1, k); });
    };
    EXPECT_EQ(make("cubic", "sideways", "steep", "mmx").rfind("vireon: unknown gap_model \"cubic\"", 0), 0u);
    EXPECT_EQ(make("affine", "sideways", "steep", "mmx").rfind("vireon: unknown mode \"sideways\"", 0), 0u);
    EXPECT_EQ(make("affine", "local", "steep", "mmx").rfind("vireon: unknown grad_mode \"steep\"", 0), 0u);
    EXPECT_EQ(make("affine", "local", "soft", "mmx").rfind("vireon: unknown backend \"mmx\"", 0), 0u);
    // A worker count of -5 is accepted and reported back as given.
    const BatchAlignerT<double> al(p, 7, "linear", "local", "none", -5, "scalar_fallback");
    EXPECT_EQ(al.band(), 7);
    EXPECT_EQ(al.n_threads(), -5);
    // The text "scalar_fallback" is stored as kIsaScalarFallback.
    EXPECT_EQ(al.kernel(), kIsaScalarFallback);
    EXPECT_EQ(al.gap_model(), GapModel::Linear);
    EXPECT_EQ(al.mode(), AlignMode::Local);
    EXPECT_EQ(al.grad_mode(), GradMode::None);
}

// Many unequal problems on many workers: the result never depends on the worker count
// (scores and the summed gradient bit for bit) and every score slot is written.
TEST(BatchAligner, ThreadedCallsAgreeWithOneWorker) {
    const AlignParams p = dna_params();
    // There are 200 problems of up to 60 letters each, in float. Each worker setup runs three
    // times, and every run must match the one-worker result exactly.
    const Batch batch = random_batch(31, 200, 60);
    for (const Model& m : kModels) {
        for (int32_t band : {0, 5}) {
            const BatchAlignerT<float> one(p, band, m.gap_model, m.mode, "soft", 1, "auto");
            const BatchAlignerT<float> many(p, band, m.gap_model, m.mode, "soft", 8, "auto");
            const BatchResult want = one.align(batch.a, batch.b, {}, {});
            for (int rep = 0; rep < 3; ++rep) {
                const BatchResult got = many.align(batch.a, batch.b, {}, {});
                EXPECT_EQ(got.scores, want.scores);
                expect_same(got.grad, want.grad, std::string(m.gap_model) + " " + m.mode);
            }
        }
    }
}

// A large alphabet and many problems, so that the sums of several problems are kept
// together: still the same bits at every worker count, and the in-order sum of the one-shot
// gradients within rounding.
TEST(BatchAligner, LargeCallsAgreeWithOneWorker) {
    // The symbols are the printable range '!'..'~' without '-': 94 characters less one, so N = 93.
    // '-' is the gap character in the aligned strings.
    std::string symbols;
    for (char c = '!'; c <= '~'; ++c)
        if (c != '-') symbols += c;
    const std::size_t N = symbols.size();
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> score(-2.0, 1.0);
    std::vector<double> mat(N * N);
    for (double& x : mat) x = score(rng);
    // The diagonal is set to 3.0, above the random range of -2..1.
    for (std::size_t c = 0; c < N; ++c) mat[c * N + c] = 3.0;
    const AlignParams p = AlignParams::from_rows(mat.data(), N, N, symbols, 2.5, 0.5, 2.0, 0.75);
    std::uniform_int_distribution<std::size_t> pick(0, N - 1);
    std::uniform_int_distribution<int> len(0, 12);
    std::vector<std::string> a, b;
    // There are 2000 problems with lengths 0..12 on each side.
    for (int i = 0; i < 2000; ++i) {
        std::string x, y;
        for (int k = len(rng); k > 0; --k) x += symbols[pick(rng)];
        for (int k = len(rng); k > 0; --k) y += symbols[pick(rng)];
        a.push_back(x);
        b.push_back(y);
    }
    // The plain in-order sum of one-shot gradients. The one-worker batch only has to match it
    // within 1e-9, since the batch may group its additions differently.
    AlignParams in_order = AlignParams::zero_like(p);
    for (std::size_t i = 0; i < a.size(); ++i)
        in_order += one_shot_soft_grad<double, DpModel::NwAffine>(a[i], b[i], p, 0, "", "", "auto").grad;
    const BatchResult want = BatchAlignerT<double>(p, 0, "affine", "global", "soft", 1, "auto")
                                 .align(a, b, {}, {});
    expect_near(want.grad, in_order, 1e-9, "one worker");
    // Two, three and eight workers must reproduce the one-worker scores and gradient to the bit.
    for (int32_t workers : {2, 3, 8}) {
        const BatchResult got = BatchAlignerT<double>(p, 0, "affine", "global", "soft", workers,
                                                      "auto").align(a, b, {}, {});
        EXPECT_EQ(got.scores, want.scores);
        expect_same(got.grad, want.grad, "workers " + std::to_string(workers));
    }
}

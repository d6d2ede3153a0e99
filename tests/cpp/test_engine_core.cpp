// Engine record and state machine, automatic diagonal guide, band geometry, striped cell
// access, guide validation and guide repair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/engines.hpp"
#include "engines/guide.hpp"

using namespace vireon;

using LinEngine = FullDpEngineT<double, DpModel::NwLinear>;

#if !__has_include("engines/forward_backward.hpp")
// Stand-in for the soft pass while its header is absent: the state machine only needs a
// pass that writes log_z_value.
template <>
void vireon::forward_backward_fill<LinEngine>(LinEngine& e, DpBufferT<double>&) {
    e.log_z_value = 123.25;
}
#endif

namespace {

AlignParams dna_params() {
    std::vector<double> mat(16, -1.0);
    for (int c = 0; c < 4; ++c) mat[c * 4 + c] = 2.0;
    return AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 3.0, 1.0, 3.0, 1.0);
}

// What a call of fn yields: "" when it returns, else the text of the std::logic_error.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "";
}

const char* kSetProblem = "vireon: call set_problem() first";
const char* kViterbiFirst = "vireon: call compute_viterbi() first";
const char* kFbFirst = "vireon: call compute_forward_back() first";
const char* kScore = "vireon: call compute_viterbi() or compute_forward_back() before score()";
const char* kLogZ = "vireon: call compute_forward_back() before log_z()";
const char* kOwnBuf =
    "vireon: own DP buffer not allocated; call alloc_buf() before compute_viterbi() / "
    "compute_forward_back()";

}  // namespace

// One engine walked through every transition; after each step the readers and checks are
// compared with the expected answers ("vit" / "lz": the Viterbi score / log Z value).
TEST(EngineState, TransitionTable) {
    const Alphabet* al = Alphabet::get("ACGT");
    const auto a = al->encode("ACGTA");
    const auto b = al->encode("AGTA");
    const AlignParams p = dna_params();
    LinEngine e{};
    e.hb_cutoff = 512;
    e.lanes = 1;
    e.traceback = TracebackMode::Pointers;
    DpBufferT<double> other;

    struct Step {
        const char* name;
        std::function<void()> action;
        std::string action_error;
        std::string score, log_z, req_viterbi, req_fb;
    };
    auto bind = [&] { e.set_problem(a, b, p, 0); };
    auto vit_own = [&] { e.compute_viterbi(e.own_buffer); };
    auto fb_own = [&] { e.compute_forward_back(e.own_buffer); };
    const std::vector<Step> steps = {
        {"fresh", [] {}, "", kScore, kLogZ, kSetProblem, kSetProblem},
        {"viterbi before set_problem", vit_own, kSetProblem, kScore, kLogZ, kSetProblem, kSetProblem},
        {"fb before set_problem", [&] { e.compute_forward_back(other); }, kSetProblem, kScore, kLogZ,
         kSetProblem, kSetProblem},
        {"set_problem", bind, "", kScore, kLogZ, kViterbiFirst, kFbFirst},
        {"own buffer without alloc_buf", vit_own, kOwnBuf, kScore, kLogZ, kViterbiFirst, kFbFirst},
        {"fb own buffer without alloc_buf", fb_own, kOwnBuf, kScore, kLogZ, kViterbiFirst, kFbFirst},
        {"viterbi, other buffer", [&] { e.compute_viterbi(other); }, "", "vit", kLogZ, kViterbiFirst,
         kFbFirst},
        {"alloc_buf", [&] { e.alloc_buf(); }, "", "vit", kLogZ, kViterbiFirst, kFbFirst},
        {"viterbi, own buffer", vit_own, "", "vit", kLogZ, "", kFbFirst},
        {"then forward-backward", fb_own, "", "lz", "lz", "", ""},
        {"then viterbi again", vit_own, "", "vit", "lz", "", ""},
        {"second set_problem", bind, "", kScore, kLogZ, kViterbiFirst, kFbFirst},
        {"forward-backward first", fb_own, "", "lz", "lz", kViterbiFirst, ""},
        {"then viterbi", vit_own, "", "vit", "lz", "", ""},
        {"release_buf", [&] { e.release_buf(); }, "", kScore, kLogZ, kSetProblem, kSetProblem},
        {"viterbi after release_buf", vit_own, kSetProblem, kScore, kLogZ, kSetProblem, kSetProblem},
        {"set_problem after release_buf", bind, "", kScore, kLogZ, kViterbiFirst, kFbFirst},
        {"viterbi: alloc_buf survived", vit_own, "", "vit", kLogZ, "", kFbFirst},
    };

    auto answer = [&](const std::function<double()>& read) -> std::string {
        try {
            const double v = read();
            if (v == e.viterbi_score && e.viterbi_done && !e.last_was_fb) return "vit";
            if (v == e.log_z_value && e.fb_done) return "lz";
            return "unexpected value " + std::to_string(v);
        } catch (const std::logic_error& ex) {
            return ex.what();
        }
    };
    bool allocated = false;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        allocated = allocated || std::string(s.name) == "alloc_buf";
        EXPECT_EQ(error_of(s.action), s.action_error);
        EXPECT_EQ(answer([&] { return e.score(); }), s.score);
        EXPECT_EQ(answer([&] { return e.log_z(); }), s.log_z);
        EXPECT_EQ(error_of([&] { e.require_viterbi(); }), s.req_viterbi);
        EXPECT_EQ(error_of([&] { e.require_fb(); }), s.req_fb);
        EXPECT_EQ(e.buf_allocated, allocated ? 1 : 0);
        if (std::string(s.name) == "release_buf") {
            EXPECT_EQ(e.own_buffer.H.size(), 0u);  // the tables are freed, not just unbound
        }
    }
    // The scores themselves differ, so "vit" and "lz" above could not be confused.
    EXPECT_NE(e.viterbi_score, e.log_z_value);
}

// A pair reads its Viterbi path after the soft pass: the forward-backward frame must leave
// the layout and path record of the Viterbi pass alone.
TEST(EngineState, ForwardBackwardKeepsViterbiRecord) {
    const Alphabet* al = Alphabet::get("ACGT");
    const auto a = al->encode("ACG");
    const auto b = al->encode("AG");
    const AlignParams p = dna_params();
    LinEngine e{};
    e.set_problem(a, b, p, 0);
    DpBufferT<double> buf;
    e.set_path_source(PathSource::StripedPointers);
    e.seg_len = 7;
    e.lanes = 2;
    e.compute_forward_back(buf);
    EXPECT_EQ(e.striped(), 1);
    EXPECT_EQ(e.has_pointers(), 1);
    EXPECT_EQ(e.path_source, PathSource::StripedPointers);
    EXPECT_EQ(e.seg_len, 7);
    EXPECT_EQ(e.lanes, 2);
    EXPECT_GE(buf.F.size(), 12u);
    EXPECT_GE(buf.B.size(), 12u);
}

TEST(EngineRecord, FloatMatrixCopyAndEngineCopies) {
    std::vector<double> mat(16, 0.1);
    const AlignParams p = AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 1, 1, 1, 1);
    const Alphabet* al = Alphabet::get("ACGT");
    const auto a = al->encode("AC");
    FullDpEngineT<float, DpModel::SwLinear> e{};
    e.set_problem(a, a, p, 0);
    EXPECT_EQ(e.fill_matrix[5], 0.1f);
    EXPECT_EQ(e.params_matrix[5], 0.1);
    ASSERT_EQ(e.fill_matrix, e.matrix_copy.data());

    auto copy = e;
    EXPECT_EQ(copy.fill_matrix, copy.matrix_copy.data());
    EXPECT_NE(copy.fill_matrix, e.fill_matrix);
    decltype(e) assigned{};
    assigned = e;
    EXPECT_EQ(assigned.fill_matrix, assigned.matrix_copy.data());
    auto moved = std::move(copy);
    EXPECT_EQ(moved.fill_matrix, moved.matrix_copy.data());
    decltype(e) move_assigned{};
    move_assigned = std::move(assigned);
    EXPECT_EQ(move_assigned.fill_matrix, move_assigned.matrix_copy.data());
    EXPECT_EQ(move_assigned.fill_matrix[5], 0.1f);

    // The double engine fills from its own double copy of the parameters.
    FullDpEngineT<double, DpModel::SwLinear> d{};
    d.set_problem(a, a, p, 0);
    EXPECT_EQ(d.fill_matrix, d.bound_params.matrix.data());
    EXPECT_NE(d.fill_matrix, p.matrix.data());
    EXPECT_EQ(d.fill_matrix[5], 0.1);
    EXPECT_TRUE(d.matrix_copy.empty());
}

TEST(EngineRecord, SequencesBeyondThe32BitRowRangeAreRefused) {
    std::vector<double> mat(16, 1.0);
    const AlignParams p = AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 1, 1, 1, 1);
    const uint8_t code = 0;
    // Binding only records the views, so a huge length needs no memory behind it.
    const std::span<const uint8_t> longest(&code, 2147483646u), too_long(&code, 2147483647u);
    const std::span<const uint8_t> one(&code, 1);
    FullDpEngineT<float, DpModel::NwAffine> e{};
    EXPECT_NO_THROW(e.set_problem(longest, one, p, 0));
    EXPECT_EQ(e.m, 2147483646);
    try {
        e.set_problem(one, too_long, p, 0);
        FAIL() << "expected length_error";
    } catch (const std::length_error& err) {
        EXPECT_STREQ(err.what(), "vireon: sequence b has 2147483647 symbols; at most 2147483646 are supported");
    }
    BandedDpEngineT<double, DpModel::SwLinear> b{};
    EXPECT_THROW(b.set_problem(too_long, one, p, 3, {}), std::length_error);
}

TEST(EngineRecord, AutomaticDiagonalGuide) {
    struct Case {
        int m, n;
        std::vector<int32_t> guide;
    };
    const std::vector<Case> cases = {
        {2, 3, {0, 2, 3}},
        {4, 2, {0, 1, 1, 2, 2}},
        {5, 0, {0, 0, 0, 0, 0, 0}},
        {0, 4, {0}},
        {0, 0, {0}},
        {3, 3, {0, 1, 2, 3}},
    };
    const AlignParams p = dna_params();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n));
        const std::vector<uint8_t> a(c.m, 0), b(c.n, 1);
        BandedDpEngineT<double, DpModel::NwLinear> e{};
        e.set_problem(a, b, p, 1, {});
        EXPECT_EQ(e.guide_j, c.guide);
    }
    // A given guide is kept as it is.
    const std::vector<uint8_t> a(3, 0), b(3, 1);
    BandedDpEngineT<float, DpModel::SwAffine> e{};
    e.set_problem(a, b, p, 0, {0, 0, 3, 3});
    EXPECT_EQ(e.guide_j, (std::vector<int32_t>{0, 0, 3, 3}));
}

namespace {

struct Geo {
    std::vector<int32_t> g;
    BandGeometry geo;
    Geo(std::vector<int32_t> guide, int32_t n, int32_t bw, bool global = false)
        : g(std::move(guide)), geo{g.data(), static_cast<int32_t>(g.size()) - 1, n, bw, global} {}
};

std::vector<std::pair<int, int>> ranges(const Geo& t, ColRange (BandGeometry::*f)(int32_t) const,
                                        int first_row) {
    std::vector<std::pair<int, int>> out;
    for (int i = first_row; i <= t.geo.m; ++i) {
        const ColRange r = (t.geo.*f)(i);
        out.emplace_back(r.first, r.last);
    }
    return out;
}

using Ranges = std::vector<std::pair<int, int>>;

}  // namespace

TEST(BandGeometry, JumpGuideWidensTheRowBeforeTheJump) {
    // m = 4, n = 9; the guide jumps from 2 to 7 between rows 2 and 3.
    const Geo t({0, 1, 2, 7, 9}, 9, 1);
    // last(i) = min(n, max(g[i], g[i+1]-1) + bw): row 2 reaches 7 - 1 + 1 = 7.
    EXPECT_EQ(ranges(t, &BandGeometry::row_window, 1), (Ranges{{1, 2}, {1, 7}, {6, 9}, {8, 9}}));
    EXPECT_EQ(ranges(t, &BandGeometry::row_span, 0), (Ranges{{0, 1}, {0, 2}, {1, 7}, {6, 9}, {8, 9}}));
    EXPECT_EQ(ranges(t, &BandGeometry::band_range, 0), (Ranges{{0, 3}, {0, 8}, {0, 9}, {0, 9}, {5, 9}}));
    EXPECT_EQ(t.geo.row0_border_last(), 1);
    EXPECT_EQ(t.geo.col0_border_rows(), 1);  // g[2] = 2 > bw ends the column-0 border
}

TEST(BandGeometry, ColumnZeroBorderStopsAtTheFirstFarRow) {
    // Rows 1 and 2 are near column 0, row 3 is not, row 4 comes back: c = 2.
    const Geo t({0, 1, 1, 5, 0}, 6, 1);
    EXPECT_EQ(t.geo.col0_border_rows(), 2);
    const Geo zero({0, 1, 2}, 2, 0);
    EXPECT_EQ(zero.geo.col0_border_rows(), 0);
}

TEST(BandGeometry, ZeroHalfWidthHoldsTheExitColumn) {
    // A path may leave row i by a vertical step at column g[i+1], so even at half-width 0
    // each row reaches the next row's entry column.
    const Geo t({0, 1, 2, 3}, 3, 0);
    EXPECT_EQ(ranges(t, &BandGeometry::row_window, 1), (Ranges{{1, 2}, {2, 3}, {3, 3}}));
    EXPECT_EQ(t.geo.row0_border_last(), 1);
    EXPECT_EQ(t.geo.col0_border_rows(), 0);
    EXPECT_EQ(ranges(t, &BandGeometry::band_range, 0), (Ranges{{0, 3}, {0, 3}, {0, 3}, {1, 3}}));
    // A flat guide (a vertical run) adds nothing: the exit column is the entry column.
    const Geo flat({0, 2, 2, 2}, 4, 0);
    EXPECT_EQ(ranges(flat, &BandGeometry::row_window, 1), (Ranges{{2, 2}, {2, 2}, {2, 2}}));
}

TEST(BandGeometry, SingleRowAndLastRow) {
    // m = 0: only row 0; its preset covers max(0, g0 - bw - 1) .. min(n, g0 + bw + 1).
    const Geo single({3}, 10, 2);
    EXPECT_EQ(ranges(single, &BandGeometry::band_range, 0), (Ranges{{0, 6}}));
    EXPECT_EQ(single.geo.last(0), 5);
    // The last row ignores any successor entry, even one stored past m.
    std::vector<int32_t> g = {0, 2, 9};
    const BandGeometry geo{g.data(), 1, 9, 1};
    EXPECT_EQ(geo.last(1), 3);
    EXPECT_EQ(geo.last(0), 2);  // max(0, 2 - 1) + 1
    // An empty window: guide entry 0 with half-width 0 leaves row 1 without cells.
    const Geo empty({0, 0}, 3, 0);
    EXPECT_TRUE(empty.geo.row_window(1).empty());
    EXPECT_FALSE(empty.geo.row_span(1).empty());
}

TEST(BandGeometry, GlobalLastRowReachesColumnN) {
    // A global path runs on along row m to (m, n) however far g[m] lies from it; a local
    // band keeps its last row around g[m].
    for (int n : {3, 5, 9}) {
        SCOPED_TRACE(n);
        const Geo global({0, 1, 2, 3}, n, 1, true);
        const Geo local({0, 1, 2, 3}, n, 1, false);
        EXPECT_EQ(global.geo.last(3), n);
        EXPECT_EQ(local.geo.last(3), std::min(n, 4));
        EXPECT_EQ(global.geo.band_range(3).last, n);
        EXPECT_EQ(global.geo.band_range(2).last, n);  // row m's window widens row m-1's preset
    }
    // m = 0: row 0 is the last row, and its border runs to n.
    const Geo single({0}, 4, 1, true);
    EXPECT_EQ(single.geo.row0_border_last(), 4);
}

TEST(BandGeometry, CompactLayoutKeepsThePresetRanges) {
    // Each row keeps its preset range, rows one after the other; row 0 of a global band
    // keeps every column from 0, where its border runs whatever the guide.
    for (bool global : {false, true}) {
        SCOPED_TRACE(global);
        const Geo t({2, 3, 3, 6, 9}, 9, 1, global);
        BandLayout lay;
        t.geo.build_layout(lay);
        int64_t next = 0;
        for (int32_t i = 0; i <= t.geo.m; ++i) {
            ColRange r = t.geo.band_range(i);
            if (global && i == 0) r.first = 0;
            EXPECT_EQ(lay.first[i], r.first);
            EXPECT_EQ(lay.last[i], r.last);
            EXPECT_EQ(lay.index(i, r.first), next);  // rows are contiguous and in order
            next += r.last - r.first + 1;
            EXPECT_TRUE(lay.stores(i, r.last));
            EXPECT_FALSE(lay.stores(i, r.last + 1));
        }
        EXPECT_EQ(lay.cells, next);
        EXPECT_EQ(lay.last[4], 9);
    }
    // A band of half-width w around a guide of slope s keeps about 2w + 3s + 5 cells a
    // row, whatever n is.
    std::vector<int32_t> g(1001);
    for (int32_t i = 0; i <= 1000; ++i) g[i] = 20 * i;
    const BandGeometry wide{g.data(), 1000, 20000, 50, true};
    BandLayout lay;
    wide.build_layout(lay);
    EXPECT_LE(lay.cells, 1001 * (2 * 50 + 3 * 20 + 5));
}

TEST(BandGeometry, HugeHalfWidthDoesNotOverflow) {
    const int32_t big = std::numeric_limits<int32_t>::max();
    const Geo t({0, 3, 5}, 5, big);
    EXPECT_EQ(ranges(t, &BandGeometry::row_window, 1), (Ranges{{1, 5}, {1, 5}}));
    EXPECT_EQ(ranges(t, &BandGeometry::band_range, 0), (Ranges{{0, 5}, {0, 5}, {0, 5}}));
}

TEST(BandGuideValidation, RejectsWithNamedReason) {
    struct Case {
        std::vector<int32_t> guide;
        int64_t m, n, bw;
        std::string message;  // "" = accepted
    };
    const int64_t big = std::numeric_limits<int32_t>::max();
    const std::vector<Case> cases = {
        {{0, 1, 2}, 2, 2, 0, ""},
        {{}, 7, 3, 2, ""},  // empty: the automatic diagonal
        {{0, 1}, 2, 2, 1, "vireon: guide_j has 2 entries, expected m+1 = 3 (one per row, m = length of sequence a)"},
        {{0, 1, 2, 2}, 2, 2, 1, "vireon: guide_j has 4 entries, expected m+1 = 3 (one per row, m = length of sequence a)"},
        {{0, 3, 2}, 2, 2, 1, "vireon: guide_j[1] = 3 is outside 0..n = 0..2 (n = length of sequence b)"},
        {{0, -1, 2}, 2, 2, 1, "vireon: guide_j[1] = -1 is outside 0..n = 0..2 (n = length of sequence b)"},
        {{0, 1, 2}, 2, 2, -1, "vireon: band half-width must be >= 0, got -1"},
        {{}, 2, 2, -5, "vireon: band half-width must be >= 0, got -5"},
        {{}, 2, 10, big - 10, ""},
        {{}, 2, 10, big - 9,
         "vireon: band half-width 2147483638 plus length of sequence b 10 exceeds the 32-bit range of band columns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string got;
        try {
            validate_band_guide(c.guide, c.m, c.n, c.bw);
        } catch (const std::invalid_argument& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message);
    }
}

TEST(StripedLayout, IndexExamples) {
    auto row = [](int seg_len, int lanes, int i, int n) {
        std::vector<int64_t> out;
        for (int j = 0; j <= n; ++j) out.push_back(striped_index(seg_len, lanes, i, j));
        return out;
    };
    EXPECT_EQ(row(2, 4, 0, 5), (std::vector<int64_t>{0, 4, 8, 5, 9, 6}));
    EXPECT_EQ(row(2, 4, 1, 5), (std::vector<int64_t>{12, 16, 20, 17, 21, 18}));
    EXPECT_EQ(row(2, 2, 0, 3), (std::vector<int64_t>{0, 2, 4, 3}));
    EXPECT_EQ(row(2, 4, 0, 8), (std::vector<int64_t>{0, 4, 8, 5, 9, 6, 10, 7, 11}));
    EXPECT_EQ(striped_index(1, 4, 0, 1), 4);
    EXPECT_EQ(striped_index(1, 2, 3, 1), 3 * 4 + 2);
    // Row bases beyond 2^31 elements.
    EXPECT_EQ(striped_index(1 << 20, 4, 1 << 12, 0), int64_t(1 << 12) * 4 * ((1 << 20) + 1));
    EXPECT_EQ(striped_index(1 << 20, 4, 1 << 12, 2), int64_t(1 << 12) * 4 * ((1 << 20) + 1) + 4 + 4);
}

TEST(StripedLayout, DpAtFollowsTheEngineFlag) {
    struct Rec {
        uint8_t striped_layout;
        int32_t seg_len, lanes;
        int64_t stride;
        bool striped() const { return striped_layout != 0; }
    };
    HugePageVector<float> table(24);
    for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(k);
    Rec rm{0, 2, 4, 6};
    EXPECT_EQ(dp_at(rm, table, 1, 3), 9.0f);
    Rec st{1, 2, 4, 6};
    EXPECT_EQ(dp_at(st, table, 1, 3), 17.0f);
    EXPECT_EQ(dp_at(st, table.data(), 1, 5), 18.0f);
}

TEST(GuidePaths, FromAlignedStrings) {
    EXPECT_EQ(guide_j_from_aligned("AC-G", "A-TG"), (std::vector<int32_t>{0, 1, 1, 3}));
    EXPECT_EQ(guide_j_from_aligned("a-", "-b"), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(guide_j_from_aligned("--", "ab"), (std::vector<int32_t>{0}));
    EXPECT_EQ(guide_j_from_aligned("A--", "ABC"), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(guide_j_from_aligned("", ""), (std::vector<int32_t>{0}));
    EXPECT_TRUE(guide_j_from_aligned_or_empty("", "").empty());
    EXPECT_TRUE(guide_j_from_aligned_or_empty("AC", "").empty());
    EXPECT_EQ(guide_j_from_aligned_or_empty("A", "A"), (std::vector<int32_t>{0, 1}));
    EXPECT_THROW(guide_j_from_aligned("ab", "a"), std::invalid_argument);
    EXPECT_THROW(guide_j_from_aligned("x-", "--"), std::invalid_argument);
}

TEST(GuidePaths, FillGuideGaps) {
    struct Case {
        std::vector<int32_t> in, out;
    };
    const std::vector<Case> cases = {
        {{0, -1, -1, 6}, {0, 2, 4, 6}},
        {{0, -1, 5}, {0, 2, 5}},
        {{3, -1, -1}, {3, 3, 3}},
        {{-1, 2, -1, 4}, {-1, 2, 3, 4}},
        {{5, -1, 0}, {5, 3, 0}},
        {{}, {}},
        {{-1, -1}, {-1, -1}},
        // span * gap exceeds 2^31: the interpolation must not wrap.
        {{0, -1, -1, 2000000000}, {0, 666666666, 1333333333, 2000000000}},
        {{2000000000, -1, -1, 0}, {2000000000, 1333333334, 666666667, 0}},
    };
    for (Case c : cases) {
        fill_guide_gaps(c.in);
        EXPECT_EQ(c.in, c.out);
    }
    // Only the given range is touched.
    std::vector<int32_t> g = {0, -1, 4, -1, -1};
    fill_guide_gaps(g.data(), g.data() + 3);
    EXPECT_EQ(g, (std::vector<int32_t>{0, 2, 4, -1, -1}));
}

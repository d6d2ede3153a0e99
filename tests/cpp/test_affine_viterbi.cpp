// Affine Viterbi fills and their dispatch, against an independent Gotoh recurrence.
#include <gtest/gtest.h>

#include <tuple>

#include "float_double.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "affine_reference.hpp"
#include "engines/engines.hpp"
#include "kernels/isa.hpp"
#include "kernels/row_kernels.hpp"

namespace {

using namespace vireon;
using affine_test::Gotoh;
using affine_test::Kind;
using affine_test::Problem;
using affine_test::same_bits;

// Overload chosen by engine type, so each test calls bind() alike; the full engine receives the
// half-width but no guide.
template <class T, DpModel Mo>
void bind(FullDpEngineT<T, Mo>& e, const Problem& p) {
  e.set_problem(p.a, p.b, p.params, p.bw);
}
// The banded engine also receives the guide; an empty guide means the automatic diagonal, the same
// rule the reference applies.
template <class T, DpModel Mo>
void bind(BandedDpEngineT<T, Mo>& e, const Problem& p) {
  e.set_problem(p.a, p.b, p.params, p.bw, p.guide);
}

// Runs one engine of type E over a problem and checks score, end cell, end state and every
// cell the fill defines against the reference.
template <class E>
void expect_matches_reference(const Problem& p, int kernel, const std::string& what) {
  using T = typename E::value_type;
  E e;
  e.kernel = kernel;
  // Scores mode keeps the VM, VX and VY tables the cell loop below reads; the asserts after the
  // fill check that no pointer bytes or op path were left instead.
  e.traceback = TracebackMode::Scores;
  bind(e, p);
  DpBufferT<T> buf;
  e.compute_viterbi(buf);
  // The reference takes locality from the engine's model and banding from the engine type, so one
  // helper serves all four engine kinds.
  const Gotoh<T> ref(p, is_local(E::model), E::banded);
  SCOPED_TRACE(what + " m=" + std::to_string(ref.m) + " n=" + std::to_string(ref.n) +
               " bw=" + std::to_string(p.bw) + " guide=" + std::to_string(p.guide.size()));
  ASSERT_TRUE(e.viterbi_done);
  // Bit comparison rather than ==, so a +0 versus -0 difference counts as a mismatch; a float
  // reference score widens to double exactly.
  EXPECT_TRUE(same_bits(e.score(), static_cast<double>(ref.score)))
      << e.score() << " vs " << ref.score;
  EXPECT_EQ(e.end_cell, (GridCell{ref.end_i, ref.end_j}));
  EXPECT_EQ(e.end_state, ref.end_state);
  EXPECT_FALSE(e.has_pointers());
  EXPECT_FALSE(e.has_op_path());
  // Failures are capped at three cells per engine, so one wrong fill does not flood the output.
  int bad = 0;
  for (int i = 0; i <= ref.m && bad < 3; ++i)
    for (int j = 0; j <= ref.n && bad < 3; ++j) {
      // A band keeps only the cells its passes touch (a local band's zero borders far
      // from the guide are not among them).
      if (!ref.computed[i][j] || !table_stores(e, i, j)) continue;
      // A value of 2 marks the zero borders of a banded local fill, where only VM is defined, so
      // VX and VY are left out of the comparison there.
      const bool vm_only = ref.computed[i][j] == 2;
      const bool ok = same_bits(dp_at(e, buf.VM, i, j), ref.M[i][j]) &&
                      (vm_only || (same_bits(dp_at(e, buf.VX, i, j), ref.X[i][j]) &&
                                   same_bits(dp_at(e, buf.VY, i, j), ref.Y[i][j])));
      if (!ok) {
        ++bad;
        ADD_FAILURE() << "cell (" << i << "," << j << "): " << dp_at(e, buf.VM, i, j) << " "
                      << dp_at(e, buf.VX, i, j) << " " << dp_at(e, buf.VY, i, j) << " vs "
                      << ref.M[i][j] << " " << ref.X[i][j] << " " << ref.Y[i][j];
      }
    }
}

// 120 random problems with sides up to 12; each is checked with kernel -1 (scalar) and -2 (auto)
// on all four affine engines.
template <class T>
void scores_vs_reference_for(Kind kind, int seed) {
  std::mt19937 rng(seed);
  for (int it = 0; it < 120; ++it) {
    Problem p = affine_test::random_problem(rng, kind, 12, 12);
    for (int kernel : {-1, -2}) {
      const std::string k = kernel == -1 ? "scalar" : "auto";
      expect_matches_reference<FullDpEngineT<T, DpModel::NwAffine>>(p, kernel, "full global " + k);
      expect_matches_reference<FullDpEngineT<T, DpModel::SwAffine>>(p, kernel, "full local " + k);
      // The band is redrawn inside the kernel loop, so the scalar and auto passes see different
      // bands, and the second pass's full engines receive the bw drawn for the first pass.
      affine_test::random_band(rng, p);
      expect_matches_reference<BandedDpEngineT<T, DpModel::NwAffine>>(p, kernel, "band global " + k);
      expect_matches_reference<BandedDpEngineT<T, DpModel::SwAffine>>(p, kernel, "band local " + k);
    }
    // Stops at the first problem with a failure, so the trace stays readable.
    if (::testing::Test::HasFailure()) return;
  }
}

// Float and double instances draw from different seeds through seed_for (float 2 and 4, double 1
// and 3).
VIREON_FLOAT_DOUBLE_SUITE(AffineScoresTyped);
TYPED_TEST(AffineScoresTyped, IntegerTiesMatchGotoh) {
  scores_vs_reference_for<TypeParam>(Kind::IntegerTies, vireon_test::seed_for<TypeParam>(2, 1));
}
TYPED_TEST(AffineScoresTyped, RoundingMatchGotoh) {
  scores_vs_reference_for<TypeParam>(Kind::FloatRounding, vireon_test::seed_for<TypeParam>(4, 3));
}

// The rounding problems really do separate (v - o) - e from v - (o + e): a fill that summed
// the costs first would fail the comparisons above.
TEST(AffineScores, RoundingProblemsSeparateTheTwoGapOrders) {
  // Counts cells where the two float orders disagree over 40 rounding problems; v is the M value
  // in the row above, from which the X recurrence opens a gap.
  std::mt19937 rng(4);
  int differing = 0;
  for (int it = 0; it < 40; ++it) {
    Problem p = affine_test::random_problem(rng, Kind::FloatRounding, 12, 12);
    // Global full reference in float, where 0.1, 0.3, 1.1 and 0.7 round and the two orders can
    // differ.
    const Gotoh<float> ref(p, false, false);
    const float o = static_cast<float>(p.params.gap_open_b), e = static_cast<float>(p.params.gap_extend_b);
    for (int i = 1; i <= ref.m; ++i)
      for (int j = 0; j <= ref.n; ++j) {
        const float v = ref.M[i - 1][j];
        // Infinite cells are skipped: -inf minus any finite cost is -inf in both orders, so they
        // would never count.
        if (std::isfinite(v) && (v - o) - e != v - (o + e)) ++differing;
      }
  }
  // More than 20 such cells must appear, so RoundingMatchGotoh would reject a fill that added open
  // and extend first.
  EXPECT_GT(differing, 20);
}

// Closed forms of the degenerate shapes, every engine kind.
template <class T>
void degenerate_shapes() {
  // Every score and cost is a binary fraction, so the closed forms below hold exactly in float and
  // double.
  const double mat[4] = {2, -1, -1, 2};
  const AlignParams params = AlignParams::from_rows(mat, 2, 2, "AB", 1.5, 0.25, 2.0, 0.75);
  const T go_a = T(1.5), ge_a = T(0.25), go_b = T(2.0), ge_b = T(0.75);
  struct Case {
    int m, n;
  };
  for (Case c : {Case{0, 0}, Case{0, 5}, Case{4, 0}, Case{1, 0}, Case{0, 1}}) {
    // The band covers everything, so banded engines give the closed forms too.
    Problem p{params, std::vector<uint8_t>(c.m, 0), std::vector<uint8_t>(c.n, 1), {}, 10};
    SCOPED_TRACE("m=" + std::to_string(c.m) + " n=" + std::to_string(c.n));
    double want = 0;
    // Both sides empty: the score is 0 in state M at (0,0).
    int state = M;
    // Only b has letters: one Y run along row 0, e.g. n = 5 gives -(5 * 0.25 + 1.5) = -2.75.
    if (c.m == 0 && c.n > 0) want = -(T(c.n) * ge_a + go_a), state = Y;
    // Only a has letters: one X run down column 0, e.g. m = 4 gives -(4 * 0.75 + 2.0) = -5.
    if (c.n == 0 && c.m > 0) want = -(T(c.m) * ge_b + go_b), state = X;
    for (int kernel : {-1, -2}) {
      // Modes 0 and 1 (Scores and Pointers) must agree on the closed forms.
      for (int tb : {0, 1}) {
        FullDpEngineT<T, DpModel::NwAffine> g;
        g.kernel = kernel;
        g.traceback = static_cast<TracebackMode>(tb);
        bind(g, p);
        DpBufferT<T> buf;
        g.compute_viterbi(buf);
        EXPECT_EQ(g.score(), want);
        EXPECT_EQ(g.end_state, state);
        EXPECT_EQ(g.end_cell, (GridCell{c.m, c.n}));

        // With one side empty there is no match cell, so the local score is the empty alignment, 0
        // at (0,0); l reuses the global engine's buffer.
        FullDpEngineT<T, DpModel::SwAffine> l;
        l.kernel = kernel;
        l.traceback = static_cast<TracebackMode>(tb);
        bind(l, p);
        l.compute_viterbi(buf);
        EXPECT_EQ(l.score(), 0.0);
        EXPECT_EQ(l.end_state, M);
        EXPECT_EQ(l.end_cell, (GridCell{0, 0}));
      }
      // Banded engines run once per kernel in their default traceback mode.
      BandedDpEngineT<T, DpModel::NwAffine> bg;
      bg.kernel = kernel;
      bind(bg, p);
      DpBufferT<T> buf;
      bg.compute_viterbi(buf);
      EXPECT_EQ(bg.score(), want);
      EXPECT_EQ(bg.end_state, state);
      BandedDpEngineT<T, DpModel::SwAffine> bl;
      bl.kernel = kernel;
      bind(bl, p);
      bl.compute_viterbi(buf);
      EXPECT_EQ(bl.score(), 0.0);
      EXPECT_EQ(bl.end_cell, (GridCell{0, 0}));
    }
  }
}

TYPED_TEST(AffineScoresTyped, DegenerateShapes) { degenerate_shapes<TypeParam>(); }

// Hand-checked ties: equal M and X at the end give M; equal X and Y above M give X; of
// two equal best cells the earlier in row-major order wins.
TEST(AffineScores, TieRulesAtTheEnd) {
  {
    // a = "A", b = "": nothing but an X run; a = "AA", b = "A" with costs making M = X.
    const double mat[4] = {0, 0, 0, 0};
    // All scores and costs are zero, so every path scores 0.
    const AlignParams params = AlignParams::from_rows(mat, 2, 2, "AB", 0, 0, 0, 0);
    // a = "AA" and b = "A" as symbols 0; at (2,1) M and X are both 0.
    Problem p{params, {0, 0}, {0}, {}, 0};
    FullDpEngineT<double, DpModel::NwAffine> e;
    e.kernel = -1;
    bind(e, p);
    DpBufferT<double> buf;
    e.compute_viterbi(buf);
    // Zero costs: every path scores 0, so the tie rules alone pick M.
    EXPECT_EQ(e.score(), 0.0);
    // first_state tests M first with >=, so a tie between M and X gives M.
    EXPECT_EQ(e.end_state, M);
  }
  {
    // M at (2,1) is -1 + ... lower; X and Y equal: X wins.
    const double mat[4] = {-5, -5, -5, -5};
    // a = "A" and b = "A" with every substitution -5 and each gap cost 1.
    const AlignParams params = AlignParams::from_rows(mat, 2, 2, "AB", 1, 1, 1, 1);
    Problem p{params, {0}, {0}, {}, 0};
    // (1,1): M = -5, X = (VM[0][1]=-inf ...) = (VY[0][1] - 1) - 1 = -4, Y = (VX[1][0] - 1) - 1 = -4.
    FullDpEngineT<double, DpModel::NwAffine> e;
    e.kernel = -1;
    bind(e, p);
    DpBufferT<double> buf;
    e.compute_viterbi(buf);
    EXPECT_EQ(e.score(), -4.0);
    // With X equal to Y, first_state's q >= r picks X.
    EXPECT_EQ(e.end_state, X);
  }
  {
    // Matches score 3 and mismatches -1; every gap costs 18 or more, so the best local paths are
    // ungapped.
    const double mat[4] = {3, -1, -1, 3};
    const AlignParams params = AlignParams::from_rows(mat, 2, 2, "AB", 9, 9, 9, 9);
    // "ABA" vs "BAB": equal best 6 at (2,3) and (3,2); the first in row order is (2,3).
    Problem p{params, {0, 1, 0}, {1, 0, 1}, {}, 0};
    // The earlier-cell rule must hold whether the fill records pointers or keeps scores.
    for (int tb : {0, 1}) {
      FullDpEngineT<double, DpModel::SwAffine> e;
      e.kernel = -1;
      e.traceback = static_cast<TracebackMode>(tb);
      bind(e, p);
      DpBufferT<double> buf;
      e.compute_viterbi(buf);
      EXPECT_EQ(e.score(), 6.0);
      // The reference replaces its best only on a strictly greater value, so row 2 is reached
      // before row 3 and keeps (2,3).
      EXPECT_EQ(e.end_cell, (GridCell{2, 3}));
    }
  }
}

// ---- pointer fill ----------------------------------------------------------

struct Walk {
  // Pushed from the end cell back toward the start.
  std::vector<int> states;  // in walk order, from the end back to the start
  // The cell where the walk stopped: (0,0) for a complete global walk, or a local start.
  GridCell start;
  // Defaulted equality compares the state sequence and the start cell, so two walks over different
  // tables can be compared directly.
  bool operator==(const Walk&) const = default;
};

template <class E>
Walk walk_pointers(const E& e, const DpBufferT<typename E::value_type>& buf) {
  Walk w;
  // Starts at the end cell and state the fill reported.
  int i = e.end_cell.row, j = e.end_cell.col, s = e.end_state;
  auto at = [&](const auto& t, int r, int c) -> uint8_t {
    // Striped fills lay cells out by seg_len and lanes; the others store them row-major with
    // stride entries per row.
    const int64_t k = e.striped() ? striped_index(e.seg_len, e.lanes, r, c) : int64_t(r) * e.stride + c;
    return t[static_cast<std::size_t>(k)];
  };
  // Each step lowers i or j by at least one, so a well-formed walk ends within m + n steps; the
  // guard ends a walk through cyclic bytes.
  for (int guard = 0; guard <= e.m + e.n + 1; ++guard) {
    if (s == M) {
      const uint8_t p = at(buf.ptr_M, i, j);
      // A Start byte in M ends the walk without recording that M, as at (0,0) or where a local
      // path begins.
      if (p == Start) break;
      w.states.push_back(M);
      // The M byte names the state of the diagonal predecessor at (i-1, j-1).
      --i, --j, s = p;
    } else if (s == X) {
      w.states.push_back(X);
      // The X byte names the state at (i-1, j); X always moves up one row.
      s = at(buf.ptr_X, i, j);
      --i;
    } else {
      w.states.push_back(Y);
      s = at(buf.ptr_Y, i, j);
      --j;
    }
  }
  w.start = GridCell{i, j};
  return w;
}

// The same walk, re-deriving each predecessor from the score tables.
template <class E>
Walk walk_scores(const E& e, const DpBufferT<typename E::value_type>& buf) {
  using T = typename E::value_type;
  // Local fills end a path where M is not positive, matching the Start byte the pointer fill
  // writes there.
  constexpr bool local = is_local(E::model);
  const T go_a = T(e.params->gap_open_a), ge_a = T(e.params->gap_extend_a);
  const T go_b = T(e.params->gap_open_b), ge_b = T(e.params->gap_extend_b);
  auto vm = [&](int i, int j) { return dp_at(e, buf.VM, i, j); };
  auto vx = [&](int i, int j) { return dp_at(e, buf.VX, i, j); };
  auto vy = [&](int i, int j) { return dp_at(e, buf.VY, i, j); };
  Walk w;
  int i = e.end_cell.row, j = e.end_cell.col, s = e.end_state;
  for (int guard = 0; guard <= e.m + e.n + 1; ++guard) {
    if (s == M) {
      // M on row 0 or column 0 ends the walk, like the Start bytes on the borders.
      if (i == 0 || j == 0) break;
      if (local && vm(i, j) <= T(0)) break;
      w.states.push_back(M);
      s = Gotoh<T>::first_state(vm(i - 1, j - 1), vx(i - 1, j - 1), vy(i - 1, j - 1));
      --i, --j;
    } else if (s == X) {
      w.states.push_back(X);
      // On column 0 an X run keeps extending until row 1, where it opened from M at (0,0); e.g. at
      // (3,0) the predecessor is X and at (1,0) it is M.
      if (j == 0)
        s = i >= 2 ? X : M;
      else
        s = Gotoh<T>::first_state((vm(i - 1, j) - go_b) - ge_b, vx(i - 1, j) - ge_b,
                                  (vy(i - 1, j) - go_b) - ge_b);
      --i;
    } else {
      w.states.push_back(Y);
      // On row 0 a Y run extends back to column 1, which opened from M at (0,0).
      if (i == 0)
        s = j >= 2 ? Y : M;
      else
        s = Gotoh<T>::first_state((vm(i, j - 1) - go_a) - ge_a, (vx(i, j - 1) - go_a) - ge_a,
                                  vy(i, j - 1) - ge_a);
      --j;
    }
  }
  w.start = GridCell{i, j};
  return w;
}

template <class T, DpModel Mo>
void pointers_vs_scores(Kind kind, int seed) {
  // Pointer and score fills are compared for both affine models; only the local one clamps M at
  // zero.
  constexpr bool local = Mo == DpModel::SwAffine;
  std::mt19937 rng(seed);
  for (int it = 0; it < 150; ++it) {
    const Problem p = affine_test::random_problem(rng, kind, 12, 12);
    const Gotoh<T> ref(p, local, false);
    // One engine records pointer bytes and one keeps score tables for the same problem; both walks
    // must agree.
    FullDpEngineT<T, Mo> ep, es;
    // Kernel -1 is the scalar fill; the byte check below assumes row-major bytes, which the
    // not-striped assert confirms.
    ep.kernel = es.kernel = -1;
    ep.traceback = TracebackMode::Pointers;
    es.traceback = TracebackMode::Scores;
    bind(ep, p);
    bind(es, p);
    DpBufferT<T> bp, bs;
    ep.compute_viterbi(bp);
    es.compute_viterbi(bs);
    SCOPED_TRACE("it=" + std::to_string(it) + " m=" + std::to_string(ref.m) + " n=" + std::to_string(ref.n));
    ASSERT_TRUE(ep.has_pointers());
    ASSERT_FALSE(ep.striped());
    EXPECT_TRUE(same_bits(ep.score(), static_cast<double>(ref.score)));
    EXPECT_EQ(ep.end_cell, es.end_cell);
    EXPECT_EQ(ep.end_state, es.end_state);

    // Every byte equals the choice re-derived from the reference tables.
    const T go_a = T(p.params.gap_open_a), ge_a = T(p.params.gap_extend_a);
    const T go_b = T(p.params.gap_open_b), ge_b = T(p.params.gap_extend_b);
    const auto stride = ep.stride;
    for (int i = 0; i <= ref.m; ++i)
      for (int j = 0; j <= ref.n; ++j) {
        const std::size_t k = static_cast<std::size_t>(i * stride + j);
        int wm, wx, wy;
        // Border bytes: M is always Start; on column 0, X points to M at row 1 and to X below it;
        // on row 0, Y points to Y from column 2 and to M at column 1, e.g. (0,3) gives Y and (0,1)
        // gives M.
        if (i == 0 || j == 0) {
          wm = Start;
          wx = (i <= 1) ? M : X;
          wy = (i == 0 && j >= 2) ? Y : M;
          if (i == 0) wx = M;
        } else {
          wm = Gotoh<T>::first_state(ref.M[i - 1][j - 1], ref.X[i - 1][j - 1], ref.Y[i - 1][j - 1]);
          // A local cell whose M is not positive is where a path begins, so its byte is Start
          // whatever predecessor was largest.
          if (local && ref.M[i][j] <= T(0)) wm = Start;
          wx = Gotoh<T>::first_state((ref.M[i - 1][j] - go_b) - ge_b, ref.X[i - 1][j] - ge_b,
                                     (ref.Y[i - 1][j] - go_b) - ge_b);
          wy = Gotoh<T>::first_state((ref.M[i][j - 1] - go_a) - ge_a,
                                     (ref.X[i][j - 1] - go_a) - ge_a, ref.Y[i][j - 1] - ge_a);
        }
        ASSERT_EQ(bp.ptr_M[k], wm) << "ptr_M (" << i << "," << j << ")";
        ASSERT_EQ(bp.ptr_X[k], wx) << "ptr_X (" << i << "," << j << ")";
        ASSERT_EQ(bp.ptr_Y[k], wy) << "ptr_Y (" << i << "," << j << ")";
      }

    // The walk over the bytes is the walk re-derived from the score fill's tables.
    const Walk wp = walk_pointers(ep, bp);
    const Walk ws = walk_scores(es, bs);
    EXPECT_EQ(wp, ws);
    // Vector kernels are checked through walks, not bytes, since their striped bytes sit at other
    // offsets; walk_pointers reads them through striped_index.
    if (kind == Kind::IntegerTies) {
      // The same through the build's vector kernels (striped bytes and tables): on integer
      // problems they record the same path as the scalar fills.
      FullDpEngineT<T, Mo> vp, vs;
      // Kernel 0 selects the table entry for level 0 directly.
      vp.kernel = vs.kernel = 0;
      vp.traceback = TracebackMode::Pointers;
      vs.traceback = TracebackMode::Scores;
      bind(vp, p);
      bind(vs, p);
      DpBufferT<T> cp, cs;
      vp.compute_viterbi(cp);
      vs.compute_viterbi(cs);
      EXPECT_TRUE(same_bits(vp.score(), ep.score()));
      EXPECT_EQ(walk_pointers(vp, cp), wp);
      EXPECT_EQ(walk_scores(vs, cs), wp);
    }
    // A global walk starts at (0,0); M and X steps each consume a row of a and M and Y steps each
    // a column of b, so the counts must be m and n.
    if (!local) {
      EXPECT_EQ(wp.start, (GridCell{0, 0}));
      int di = 0, dj = 0;
      for (int s : wp.states) di += s != Y, dj += s != X;
      EXPECT_EQ(di, ref.m);
      EXPECT_EQ(dj, ref.n);
    }
    // Stops after the first failing problem.
    if (::testing::Test::HasFailure()) return;
  }
}

VIREON_FLOAT_DOUBLE_SUITE(AffinePointersTyped);
// Integer-tie problems run for both types; the rounding problems below run once, float with the
// global model and double with the local one.
TYPED_TEST(AffinePointersTyped, GlobalMatchesScores) {
  pointers_vs_scores<TypeParam, DpModel::NwAffine>(Kind::IntegerTies, vireon_test::seed_for<TypeParam>(13, 11));
}
TYPED_TEST(AffinePointersTyped, LocalMatchesScores) {
  pointers_vs_scores<TypeParam, DpModel::SwAffine>(Kind::IntegerTies, vireon_test::seed_for<TypeParam>(14, 12));
}
TEST(AffinePointers, GlobalFloatRoundingScores) { pointers_vs_scores<float, DpModel::NwAffine>(Kind::FloatRounding, 15); }
TEST(AffinePointers, LocalDoubleRoundingScores) { pointers_vs_scores<double, DpModel::SwAffine>(Kind::FloatRounding, 16); }

// ---- dispatch --------------------------------------------------------------

// Fake kernels that only record that they ran and hand back recognisable results.
struct Calls {
  // Call counters shared by the fake kernels below.
  int scores = 0, pointers = 0, row_nw = 0, row_sw = 0, poison = 0;
};
// A namespace-scope object, since the fakes are plain function pointers with no other place to
// record calls.
Calls calls;

// Results a real fill would not produce (7.5, seg_len 3), so a check can tell this fake ran.
template <class T>
void fake_scores(StripedFillArgsT<T>& a) {
  ++calls.scores;
  a.score = 7.5;
  a.end_i = a.m;
  a.end_j = a.n;
  a.end_state = 5;  // anything other than 0 or 1 reads as Y
  a.striped = 1;
  a.seg_len = 3;
  // Lane counts differ by type, so the checks in check_full_dispatch also show that the right
  // per-type slot was called.
  a.lanes = sizeof(T) == 8 ? 2 : 4;
}
template <class T>
void fake_pointers(StripedFillArgsT<T>& a) {
  ++calls.pointers;
  a.score = -2.25;
  a.end_i = a.m;
  a.end_j = a.n;
  a.end_state = 1;
  a.striped = 1;
  a.seg_len = 4;
  a.lanes = sizeof(T) == 8 ? 2 : 4;
}
// Counts each call and forwards to the real row kernel, so the resulting scores can still be
// checked against the reference.
double counting_row_nw(double* a, double* b, double* c, const double* d, const double* e,
                       const double* f, const double* g, int32_t lo, double h, double i, double j,
                       double k, int32_t hi, int32_t blk) {
  ++calls.row_nw;
  return affine_row_nw(a, b, c, d, e, f, g, lo, h, i, j, k, hi, blk);
}
double counting_row_sw(double* a, double* b, double* c, const double* d, const double* e,
                       const double* f, const double* g, int32_t lo, double h, double i, double j,
                       double k, int32_t hi, int32_t blk) {
  ++calls.row_sw;
  return affine_row_sw(a, b, c, d, e, f, g, lo, h, i, j, k, hi, blk);
}
// Fills every slot of poison_set; any call counts, and the dispatch checks expect zero.
template <class T>
void poison_fill(StripedFillArgsT<T>&) {
  ++calls.poison;
}
double poison_row(double*, double*, double*, const double*, const double*, const double*,
                  const double*, int32_t, double, double, double, double, int32_t, int32_t) {
  ++calls.poison;
  return 0;
}

// Swaps a set into the table for the test's duration and restores the table and the
// process-wide level afterwards.
struct TableGuard {
  // Copies of every table entry, restored in the destructor so a test that stops early still
  // leaves the table as it found it.
  SimdKernelSet saved[kSimdTableSize];
  int32_t saved_level;
  // The process-wide level is saved too, since the dispatch tests store -1 and 0 into it.
  TableGuard() : saved_level(active_isa_level.load()) {
    for (int l = 0; l < kSimdTableSize; ++l) saved[l] = simd_kernel_table[l];
  }
  ~TableGuard() {
    for (int l = 0; l < kSimdTableSize; ++l) simd_kernel_table[l] = saved[l];
    active_isa_level.store(saved_level);
  }
};

// Bit flags; values 0 to 7 cover every mix of filled slots.
enum Slots : unsigned { kScores = 1, kPointers = 2, kRows = 4 };

// Fills only the slot groups named by the bits, in both element types where the set has both.
SimdKernelSet make_set(unsigned slots) {
  SimdKernelSet s;
  if (slots & kScores) s.fill_scores_f64 = &fake_scores<double>, s.fill_scores_f32 = &fake_scores<float>;
  if (slots & kPointers)
    s.fill_pointers_f64 = &fake_pointers<double>, s.fill_pointers_f32 = &fake_pointers<float>;
  if (slots & kRows) s.row_nw_f64 = &counting_row_nw, s.row_sw_f64 = &counting_row_sw;
  s.row_block = 3;
  return s;
}

// Every fill and row slot is filled, so any read of this entry shows up as a poison call.
SimdKernelSet poison_set() {
  SimdKernelSet s;
  s.fill_scores_f64 = s.fill_pointers_f64 = &poison_fill<double>;
  s.fill_scores_f32 = s.fill_pointers_f32 = &poison_fill<float>;
  s.row_nw_f64 = s.row_sw_f64 = &poison_row;
  s.row_block = 1;
  return s;
}

enum class Fill { StripedPointers, StripedScores, RowKernels, ScalarPointers, ScalarScores };

// The decision table of the full engines, written out independently.
Fill expected_full(int traceback, int level, unsigned slots, bool is_double) {
  const bool pointer_mode = traceback == 1 || traceback == 2 || traceback == 3;
  if (pointer_mode) {
    if (level == -1) return Fill::ScalarPointers;
    if (slots & kPointers) return Fill::StripedPointers;
    // Without a pointer slot, a pointer mode still prefers the striped score fill over the scalar
    // pointer fill.
    if (slots & kScores) return Fill::StripedScores;
    return Fill::ScalarPointers;
  }
  if (level == -1) return Fill::ScalarScores;
  if (slots & kScores) return Fill::StripedScores;
  // Only double row slots exist, so float never takes the row kernels.
  if (is_double && (slots & kRows)) return Fill::RowKernels;
  return Fill::ScalarScores;
}

template <class E>
void check_full_dispatch(const Problem& p, int traceback, int kernel, int level, unsigned slots) {
  using T = typename E::value_type;
  constexpr bool is_double = std::is_same_v<T, double>;
  const Fill want = expected_full(traceback, level, slots, is_double);
  SCOPED_TRACE("traceback=" + std::to_string(traceback) + " kernel=" + std::to_string(kernel) +
               " slots=" + std::to_string(slots) + " double=" + std::to_string(is_double) +
               " want=" + std::to_string(int(want)));
  // Counters are reset so each check sees only the calls of its own fill.
  calls = {};
  E e;
  e.kernel = kernel;
  e.traceback = static_cast<TracebackMode>(traceback);
  e.hb_cutoff = 1000;  // m <= hb_cutoff: the Hirschberg modes take the pointer path
  bind(e, p);
  DpBufferT<T> buf;
  // A stale source from an earlier fill, other than the one this fill leaves, must be
  // replaced by the dispatch.
  e.set_path_source(want == Fill::StripedPointers ? PathSource::OpPath : PathSource::StripedPointers);
  e.compute_viterbi(buf);
  EXPECT_TRUE(e.viterbi_done);
  EXPECT_FALSE(e.last_was_fb);
  EXPECT_FALSE(e.has_op_path());
  EXPECT_EQ(calls.poison, 0);
  EXPECT_EQ(calls.scores, want == Fill::StripedScores ? 1 : 0);
  EXPECT_EQ(calls.pointers, want == Fill::StripedPointers ? 1 : 0);
  // The row kernels are expected to run once per row of a, 5 calls for dispatch_problem.
  const int rows = calls.row_nw + calls.row_sw;
  if (want == Fill::RowKernels)
    EXPECT_EQ(rows, static_cast<int>(p.a.size()));
  else
    EXPECT_EQ(rows, 0);
  // Full reference for the real fills; the fake results are checked by value instead.
  const Gotoh<T> ref(p, is_local(E::model), false);
  switch (want) {
    case Fill::StripedPointers:
      EXPECT_TRUE(e.has_pointers());
      EXPECT_TRUE(e.striped());
      // The fake's values must reach the engine unchanged: seg_len 4, lanes and score -2.25.
      EXPECT_EQ(e.seg_len, 4);
      EXPECT_EQ(e.lanes, is_double ? 2 : 4);
      EXPECT_EQ(e.score(), -2.25);
      EXPECT_EQ(e.end_state, X);
      break;
    case Fill::StripedScores:
      EXPECT_FALSE(e.has_pointers());
      EXPECT_TRUE(e.striped());
      EXPECT_EQ(e.seg_len, 3);
      EXPECT_EQ(e.score(), 7.5);
      // The fake's end state 5 must be read as Y.
      EXPECT_EQ(e.end_state, Y);
      EXPECT_EQ(e.end_cell, (GridCell{ref.m, ref.n}));
      break;
    case Fill::ScalarPointers:
    case Fill::RowKernels:
    case Fill::ScalarScores:
      EXPECT_EQ(bool(e.has_pointers()), want == Fill::ScalarPointers);
      EXPECT_FALSE(e.striped());
      // Scalar and row-kernel fills compute real scores, which must match the reference bit for
      // bit.
      EXPECT_TRUE(same_bits(e.score(), static_cast<double>(ref.score)));
      EXPECT_EQ(e.end_state, ref.end_state);
      break;
  }
}

// Banded fills call no striped fill and keep neither pointers nor striped tables, even in mode 1.
template <class E>
void check_banded_dispatch(const Problem& p, int traceback, int kernel, int level, unsigned slots) {
  using T = typename E::value_type;
  constexpr bool is_double = std::is_same_v<T, double>;
  SCOPED_TRACE("banded traceback=" + std::to_string(traceback) + " kernel=" + std::to_string(kernel) +
               " slots=" + std::to_string(slots) + " double=" + std::to_string(is_double));
  calls = {};
  E e;
  e.kernel = kernel;
  e.traceback = static_cast<TracebackMode>(traceback);
  bind(e, p);
  DpBufferT<T> buf;
  e.compute_viterbi(buf);
  EXPECT_EQ(calls.poison + calls.scores + calls.pointers, 0);
  // Rows run only for double, at a level other than -1, with the row slots filled.
  const bool rows_used = is_double && level != -1 && (slots & kRows);
  EXPECT_EQ(calls.row_nw + calls.row_sw, rows_used ? static_cast<int>(p.a.size()) : 0);
  EXPECT_FALSE(e.has_pointers());
  EXPECT_FALSE(e.striped());
  const Gotoh<T> ref(p, is_local(E::model), true);
  EXPECT_TRUE(same_bits(e.score(), static_cast<double>(ref.score)));
}

template <class T, DpModel Mo>
void dispatch_table_for(const Problem& p) {
  // Everything below rewrites table entry 0 and the level; the guard restores both.
  TableGuard guard;
  for (unsigned slots = 0; slots < 8; ++slots) {
    simd_kernel_table[0] = make_set(slots);
    // Mode 9 is not one of the named modes; the expected table treats it like scores mode.
    for (int traceback : {0, 1, 2, 3, 9}) {
      check_full_dispatch<FullDpEngineT<T, Mo>>(p, traceback, 0, 0, slots);
      // "auto" follows the process-wide level at each call.
      active_isa_level.store(0);
      check_full_dispatch<FullDpEngineT<T, Mo>>(p, traceback, -2, 0, slots);
      // Banded engines reject modes 2 and 3 (see BandedRejectsHirschbergModes), so only 0 and 1
      // are checked here.
      if (traceback < 2) {
        check_banded_dispatch<BandedDpEngineT<T, Mo>>(p, traceback, 0, 0, slots);
        check_banded_dispatch<BandedDpEngineT<T, Mo>>(p, traceback, -2, 0, slots);
      }
    }
  }
  // Level -1, chosen directly or through "auto", never reads the table: every slot would
  // count a call.
  simd_kernel_table[0] = poison_set();
  active_isa_level.store(-1);
  for (int traceback : {0, 1, 2, 3, 9}) {
    for (int kernel : {-1, -2}) {
      // Slots 7 is passed, yet expected_full returns a scalar fill for level -1 whatever the
      // slots.
      check_full_dispatch<FullDpEngineT<T, Mo>>(p, traceback, kernel, -1, 7);
      if (traceback < 2) check_banded_dispatch<BandedDpEngineT<T, Mo>>(p, traceback, kernel, -1, 7);
    }
  }
  // The Hirschberg modes with more rows than hb_cutoff record the path in linear memory and
  // run none of the whole-table fills.
  simd_kernel_table[0] = make_set(7);
  for (int traceback : {2, 3}) {
    calls = {};
    FullDpEngineT<T, Mo> e;
    e.kernel = 0;
    e.traceback = static_cast<TracebackMode>(traceback);
    // dispatch_problem has 5 rows, more than a cutoff of 2, so modes 2 and 3 take the
    // linear-memory path.
    e.hb_cutoff = 2;
    bind(e, p);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    EXPECT_EQ(calls.scores + calls.pointers + calls.row_nw + calls.row_sw, 0);
    EXPECT_TRUE(e.has_op_path());
    EXPECT_FALSE(e.has_pointers());
    EXPECT_FALSE(e.striped());
    const Gotoh<T> ref(p, is_local(Mo), false);
    EXPECT_EQ(e.score(), static_cast<double>(ref.score));
  }
  // A level whose table entry is empty falls back to the scalar fills.
  simd_kernel_table[0] = poison_set();
  // Kernel 1 at level 1 with no slots expected; entry 0 holds the poison set, so a read of entry 0
  // would count a poison call.
  check_full_dispatch<FullDpEngineT<T, Mo>>(p, 0, 1, 1, 0);
  check_full_dispatch<FullDpEngineT<T, Mo>>(p, 1, 1, 1, 0);
  check_banded_dispatch<BandedDpEngineT<T, Mo>>(p, 0, 1, 1, 0);
}

// Draws two-symbol integer parameters from the seed, then puts fixed 5 x 4 sequences and
// half-width 2 in place of the random ones.
Problem dispatch_problem(int seed) {
  std::mt19937 rng(seed);
  Problem p = affine_test::random_problem(rng, Kind::IntegerTies, 1, 1);
  p.a = {0, 1, 1, 0, 1};
  p.b = {1, 1, 0, 1};
  p.bw = 2;
  return p;
}

VIREON_FLOAT_DOUBLE_SUITE(AffineDispatchTyped);
TYPED_TEST(AffineDispatchTyped, DecisionTableGlobal) {
  // Different seeds per type, so float and double test different scores and costs.
  dispatch_table_for<TypeParam, DpModel::NwAffine>(dispatch_problem(vireon_test::seed_for<TypeParam>(23, 21)));
}
TYPED_TEST(AffineDispatchTyped, DecisionTableLocal) {
  dispatch_table_for<TypeParam, DpModel::SwAffine>(dispatch_problem(vireon_test::seed_for<TypeParam>(24, 22)));
}

// The table a level registers holds both row kernels or neither, so the dispatch's test of
// the local slot never leads to a null global kernel.
TEST(AffineDispatch, RowKernelsRegisterTogether) {
  TableGuard guard;
  // A set with only the global row kernel is registered; the test expects both row slots of entry
  // 1 to stay empty.
  register_simd_kernels(1, SimdKernelSet{.row_nw_f64 = &counting_row_nw, .row_block = 256});
  EXPECT_EQ(simd_kernel_table[1].row_nw_f64, nullptr);
  EXPECT_EQ(simd_kernel_table[1].row_sw_f64, nullptr);
  register_simd_kernels(1, SimdKernelSet{.row_sw_f64 = &counting_row_sw, .row_block = 256});
  EXPECT_EQ(simd_kernel_table[1].row_sw_f64, nullptr);
  // Both row kernels together are kept as given.
  register_simd_kernels(
      1, SimdKernelSet{.row_nw_f64 = &counting_row_nw, .row_sw_f64 = &counting_row_sw, .row_block = 256});
  EXPECT_EQ(simd_kernel_table[1].row_nw_f64, &counting_row_nw);
  EXPECT_EQ(simd_kernel_table[1].row_sw_f64, &counting_row_sw);

  // A hand-edited table with only the local slot filled still never calls a null kernel.
  simd_kernel_table[0] = SimdKernelSet{};
  simd_kernel_table[0].row_sw_f64 = &counting_row_sw;
  calls = {};
  const Problem p = dispatch_problem(25);
  FullDpEngineT<double, DpModel::NwAffine> e;
  e.kernel = 0;
  bind(e, p);
  DpBufferT<double> buf;
  e.compute_viterbi(buf);
  EXPECT_EQ(calls.row_sw + calls.row_nw, 0);
  const Gotoh<double> ref(p, false, false);
  EXPECT_EQ(e.score(), ref.score);
}

// A refused fill changes nothing: the previous fill's score, flags and path source stay
// readable as they were.
TEST(AffineDispatch, BandedRejectsHirschbergModes) {
  const Problem p = dispatch_problem(26);
  for (int tb : {2, 3}) {
    BandedDpEngineT<float, DpModel::NwAffine> e;
    e.kernel = -1;
    bind(e, p);
    DpBufferT<float> buf;
    // A first fill in the default mode gives the state that must survive the refused fill.
    e.compute_viterbi(buf);
    const double before = e.score();
    const auto source = std::tuple(e.striped(), e.has_pointers(), e.has_op_path());
    // Modes 2 and 3 are the Hirschberg modes the banded engine refuses.
    e.traceback = static_cast<TracebackMode>(tb);
    try {
      e.compute_viterbi(buf);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& err) {
      EXPECT_STREQ(err.what(),
                   "vireon: traceback=\"hirschberg\" is implemented for full DP only; a guide band "
                   "already bounds memory, which is the only thing Hirschberg buys");
    }
    // After the throw the earlier result is still marked done and its score and path flags are
    // unchanged.
    EXPECT_TRUE(e.viterbi_done);
    EXPECT_EQ(e.score(), before);
    EXPECT_EQ(std::tuple(e.striped(), e.has_pointers(), e.has_op_path()), source);
  }
}

TEST(AffineDispatch, FrameChecks) {
  FullDpEngineT<double, DpModel::SwAffine> e;
  DpBufferT<double> buf;
  try {
    // An engine with no problem bound refuses to fill.
    e.compute_viterbi(buf);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& err) {
    EXPECT_STREQ(err.what(), "vireon: call set_problem() first");
  }
  const Problem p = dispatch_problem(27);
  bind(e, p);
  // Filling into own_buffer before alloc_buf() throws; after it, the same call succeeds and sets
  // viterbi_kept.
  EXPECT_THROW(e.compute_viterbi(e.own_buffer), std::logic_error);
  e.alloc_buf();
  e.compute_viterbi(e.own_buffer);
  EXPECT_TRUE(e.viterbi_kept);
  EXPECT_NO_THROW(e.require_viterbi());
}

// Buffers are reused across problems of different shapes: stale cells of a larger earlier
// problem never leak into a smaller one.
TEST(AffineScores, BufferReuseAcrossShapes) {
  // One buffer serves 60 problems of sides up to 14, shared by full local fills in both modes and
  // banded global fills.
  std::mt19937 rng(31);
  DpBufferT<double> buf;
  for (int it = 0; it < 60; ++it) {
    Problem p = affine_test::random_problem(rng, Kind::IntegerTies, 14, 14);
    affine_test::random_band(rng, p);
    for (int tb : {0, 1}) {
      // Full engines receive the drawn bw but not the guide; their reference is unbanded.
      FullDpEngineT<double, DpModel::SwAffine> f;
      f.kernel = -2;
      f.traceback = static_cast<TracebackMode>(tb);
      bind(f, p);
      f.compute_viterbi(buf);
      const Gotoh<double> rf(p, true, false);
      EXPECT_EQ(f.score(), rf.score);
      EXPECT_EQ(f.end_cell, (GridCell{rf.end_i, rf.end_j}));
    }
    BandedDpEngineT<double, DpModel::NwAffine> b;
    b.kernel = -2;
    bind(b, p);
    b.compute_viterbi(buf);
    const Gotoh<double> rb(p, false, true);
    // The banded fill is checked bit for bit against the banded global reference.
    EXPECT_TRUE(same_bits(b.score(), rb.score));
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace

namespace {

// Tables of one group left with unequal lengths (as a growth that failed part-way leaves
// them) are each grown by their own length: no fill writes past a short table.
template <class T>
void unequal_tables_are_each_grown() {
  std::mt19937 rng(41);
  Problem p = affine_test::random_problem(rng, Kind::IntegerTies, 1, 1);
  // A 9 x 11 problem; a alternates symbols 1 and 0, b is all 1.
  p.a.assign(9, 0);
  p.b.assign(11, 1);
  for (int k = 0; k < 9; k += 2) p.a[k] = 1;
  // (9 + 1) * (11 + 1) = 120 cells in a full table.
  const std::size_t cells = (p.a.size() + 1) * (p.b.size() + 1);
  for (int tb : {0, 1}) {
    FullDpEngineT<T, DpModel::NwAffine> e;
    e.kernel = -1;
    e.traceback = static_cast<TracebackMode>(tb);
    bind(e, p);
    DpBufferT<T> buf;
    // Some tables start longer than needed (VM 170, cur_M 200) and some shorter (prev_Y 1).
    buf.VM.resize(cells + 50);
    buf.ptr_M.resize(cells + 50);
    buf.cur_M.resize(200);
    buf.prev_Y.resize(1);
    e.compute_viterbi(buf);
    const Gotoh<T> ref(p, false, false);
    EXPECT_TRUE(same_bits(e.score(), static_cast<double>(ref.score)));
    // Scores mode must grow VX and VY from empty to exactly 120 entries.
    if (tb == 0) {
      EXPECT_EQ(buf.VX.size(), cells);
      EXPECT_EQ(buf.VY.size(), cells);
    } else {
      EXPECT_EQ(buf.ptr_X.size(), cells);
      EXPECT_EQ(buf.ptr_Y.size(), cells);
      // Pointer mode must grow ptr_X and ptr_Y to 120 and prev_Y from 1 to n + 1 = 12 entries.
      EXPECT_EQ(buf.prev_Y.size(), p.b.size() + 1);
    }
  }
  BandedDpEngineT<T, DpModel::SwAffine> b;
  b.kernel = -2;
  bind(b, p);
  DpBufferT<T> buf;
  // Here VM starts at full-table size and VY at 3 entries.
  buf.VM.resize(cells);
  buf.VY.resize(3);
  b.compute_viterbi(buf);
  // A band's tables grow to its compact size only.
  EXPECT_LT(b.layout.size(), cells);
  // VX grows from empty and VY from 3 entries, both to exactly the band layout's size.
  EXPECT_EQ(buf.VX.size(), b.layout.size());
  EXPECT_EQ(buf.VY.size(), b.layout.size());
  EXPECT_TRUE(same_bits(b.score(), static_cast<double>(Gotoh<T>(p, true, true).score)));
}

// Both element types run in one test, each drawing from seed 41.
TEST(AffineScores, UnequalTablesAreEachGrown) {
  unequal_tables_are_each_grown<float>();
  unequal_tables_are_each_grown<double>();
}

}  // namespace

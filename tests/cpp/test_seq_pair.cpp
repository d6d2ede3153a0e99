// The persistent pair: its flag table, its agreement with the one-shot functions, the rows
// it prints (re-scored here by an independent scorer), banded realignment, parameter swaps
// with the old parameters gone, its refusals, the worker-buffer operations on a reused and
// poisoned buffer, what repeated calls allocate, and what a failed allocation at every
// point leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/engine_instances.hpp"
#include "pairs/one_shot.hpp"
#include "pairs/seq_pair.hpp"

using namespace vireon;

// Plain operator new that fails on demand: the engines' own copies of the parameters live
// in ordinary vectors, and binding must survive their allocation failing too.
namespace {
std::atomic<int64_t> g_new_fail_in{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_new_fail_in.load(std::memory_order_relaxed) > 0 &&
      g_new_fail_in.fetch_sub(1, std::memory_order_relaxed) == 1)
    throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr DpModel kModels[] = {DpModel::NwLinear, DpModel::SwLinear, DpModel::NwAffine,
                               DpModel::SwAffine};

GapModel gap_of(DpModel m) { return is_affine(m) ? GapModel::Affine : GapModel::Linear; }
AlignMode mode_of(DpModel m) { return is_local(m) ? AlignMode::Local : AlignMode::Global; }

// Integer scores and costs: every sum is exact in float, so a re-scored row must equal the
// pair's score exactly at both element types.
AlignParams int_params(std::mt19937& rng) {
  std::uniform_int_distribution<int> off(-3, 1), diag(1, 4), open(0, 3), ext(1, 2);
  std::vector<double> mat(16);
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 4; ++y) mat[x * 4 + y] = x == y ? diag(rng) : off(rng);
  // One draw per statement: argument evaluation order differs between compilers and targets.
  const double go_a = open(rng);
  const double ge_a = ext(rng);
  const double go_b = open(rng);
  const double ge_b = ext(rng);
  return AlignParams::from_rows(mat.data(), 4, 4, "ACGT", go_a, ge_a, go_b, ge_b);
}

AlignParams dna_params() {
  std::vector<double> mat(16, -1.0);
  for (int c = 0; c < 4; ++c) mat[c * 4 + c] = 2.0;
  return AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 3.0, 1.0, 2.0, 0.5);
}

std::string random_dna(std::mt19937& rng, int len) {
  static const char sym[] = "ACGT";
  std::uniform_int_distribution<int> d(0, 3);
  std::string s;
  for (int k = 0; k < len; ++k) s.push_back(sym[d(rng)]);
  return s;
}

// b as a mutated copy of a, so that paths have long diagonals and gap runs of both kinds.
std::string mutated(std::mt19937& rng, const std::string& a) {
  std::uniform_int_distribution<int> op(0, 9), d(0, 3);
  static const char sym[] = "ACGT";
  std::string b;
  for (char c : a) {
    const int o = op(rng);
    if (o == 0) continue;
    if (o == 1) b.push_back(sym[d(rng)]);
    b.push_back(o == 2 ? sym[d(rng)] : c);
  }
  return b;
}

template <class T>
SeqPairT<T> make_pair(const std::string& a, const std::string& b, const AlignParams& p, DpModel m,
                      GradMode gm = GradMode::Hard, TracebackMode tb = TracebackMode::Auto) {
  return SeqPairT<T>(a, b, p, gap_of(m), mode_of(m), gm, kIsaAuto, tb);
}

// Score of two gapped rows: matrix entries for symbol columns; a gap step costs its
// side's extend cost, and under affine gaps a run (a gap column after a column of another
// kind, an X run right after a Y run included) also its open cost.
double rescore(const std::string& ra, const std::string& rb, const AlignParams& p, bool affine) {
  const int N = p.alphabet->size;
  double s = 0.0;
  char prev = 'M';
  for (std::size_t k = 0; k < ra.size(); ++k) {
    char st = 'M';
    if (ra[k] == '-') st = 'Y';
    if (rb[k] == '-') st = 'X';
    if (st == 'M') {
      s += p.matrix[N * p.alphabet->index_of(ra[k]) + p.alphabet->index_of(rb[k])];
    } else if (st == 'X') {
      s -= p.gap_extend_b;
      if (affine && prev != 'X') s -= p.gap_open_b;
    } else {
      s -= p.gap_extend_a;
      if (affine && prev != 'Y') s -= p.gap_open_a;
    }
    prev = st;
  }
  return s;
}

std::string ungapped(const std::string& r) {
  std::string s;
  for (char c : r)
    if (c != '-') s.push_back(c);
  return s;
}

bool same_params(const AlignParams& x, const AlignParams& y) {
  return x.alphabet == y.alphabet && x.matrix == y.matrix && x.gap_open_a == y.gap_open_a &&
         x.gap_extend_a == y.gap_extend_a && x.gap_open_b == y.gap_open_b &&
         x.gap_extend_b == y.gap_extend_b;
}

// Runs f.template operator()<T, M>() for the eight element type and model combinations.
template <class F>
void each_kind(F&& f) {
  f.template operator()<float, DpModel::NwLinear>();
  f.template operator()<float, DpModel::SwLinear>();
  f.template operator()<float, DpModel::NwAffine>();
  f.template operator()<float, DpModel::SwAffine>();
  f.template operator()<double, DpModel::NwLinear>();
  f.template operator()<double, DpModel::SwLinear>();
  f.template operator()<double, DpModel::NwAffine>();
  f.template operator()<double, DpModel::SwAffine>();
}

template <class T, DpModel M>
EnginePairT<T, M>& engines_of(SeqPairT<T>& p) {
  return std::get<EnginePairT<T, M>>(p.engines);
}

// Everything a failed operation must leave as it was.
struct PairState {
  uint8_t pv, sv, pb, dv, gv;
  double score;
  std::vector<int32_t> guide;
  AlignParams grad;

  template <class T>
  static PairState of(const SeqPairT<T>& p) {
    return {p.path_valid, p.score_valid, p.path_banded, p.dp_valid, p.grad_valid, p.score,
            p.guide_j, p.grad};
  }
  bool operator==(const PairState& o) const {
    return pv == o.pv && sv == o.sv && pb == o.pb && dv == o.dv && gv == o.gv &&
           (score == o.score || (std::isnan(score) && std::isnan(o.score))) && guide == o.guide &&
           same_params(grad, o.grad);
  }
};

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Flags

// Every operation from three start states, against the flag table: '1'/'0' the value
// afterwards, '-' unchanged. An operation that refuses in a start state must leave it as it
// was (the refusals and their texts are tested below).
TEST(SeqPairFlags, TableOfOperationsAndFlags) {
  const AlignParams p = dna_params();
  const AlignParams p2 = dna_params();
  using P = SeqPairT<float>;
  struct Row {
    const char* name;
    std::function<void(P&)> op;
    const char* flags;  // path_valid score_valid path_banded dp_valid grad_valid guide score grad
  };
  DpBufferT<float> worker;
  const Row rows[] = {
      {"set_params", [&](P& x) { x.set_params(p2); }, "-0--0---"},
      {"alloc_dp", [](P& x) { x.alloc_dp(); }, "--------"},
      {"drop_dp", [](P& x) { x.drop_dp(); }, "---0----"},
      {"set_hb_cutoff", [](P& x) { x.set_hb_cutoff(7); }, "--------"},
      {"align_full", [](P& x) { x.align_full(); }, "11010nn-"},
      {"realign_banded", [](P& x) { x.realign_banded(2); }, "-1110nn-"},
      {"compute_grad", [](P& x) { x.compute_grad(); }, "----1--n"},
      {"score_and_grad", [](P& x) { x.score_and_grad(); }, "11011nnn"},
      {"score_and_grad_with_dp", [&](P& x) { x.score_and_grad_with_dp(worker); }, "11001nnn"},
      {"banded_grad_with_dp", [&](P& x) { x.banded_grad_with_dp(worker, 1); }, "-1101nnn"},
      {"aligned", [](P& x) { x.aligned(); }, "--------"},
      {"formatted", [](P& x) { x.formatted(4); }, "--------"},
  };
  // Start states: new; full alignment with gradient; banded alignment whose parameters were
  // swapped and whose tables were dropped. The scores of the three differ from what a new
  // alignment gives, so "new" shows.
  std::vector<std::function<P()>> starts = {
      [&] { return P("GATTACA", "GACTATA", p, GapModel::Affine, AlignMode::Global, GradMode::Hard,
                     kIsaAuto, TracebackMode::Auto); },
      [&] {
        P x("GATTACA", "GACTATA", p, GapModel::Affine, AlignMode::Global, GradMode::Hard, kIsaAuto,
            TracebackMode::Auto);
        x.score_and_grad();
        x.score = -99.0;
        x.grad.gap_open_a = 42.0;
        x.guide_j[1] = 0;
        return x;
      },
      [&] {
        P x("GATTACA", "GACTATA", p, GapModel::Affine, AlignMode::Global, GradMode::Hard, kIsaAuto,
            TracebackMode::Auto);
        x.score_and_grad();
        x.realign_banded(1);
        x.compute_grad();
        x.set_params(p2);
        x.drop_dp();
        x.score = -99.0;
        x.grad.gap_open_a = 42.0;
        x.guide_j[1] = 0;
        return x;
      },
  };
  int ran = 0;
  for (const Row& row : rows) {
    for (std::size_t s = 0; s < starts.size(); ++s) {
      P x = starts[s]();
      const PairState before = PairState::of(x);
      try {
        row.op(x);
      } catch (const std::logic_error&) {
        EXPECT_TRUE(PairState::of(x) == before) << row.name << " from start " << s;
        continue;
      }
      ++ran;
      const uint8_t now[5] = {x.path_valid, x.score_valid, x.path_banded, x.dp_valid, x.grad_valid};
      const uint8_t was[5] = {before.pv, before.sv, before.pb, before.dv, before.gv};
      for (int f = 0; f < 5; ++f) {
        const char want = row.flags[f];
        EXPECT_EQ(now[f], want == '-' ? was[f] : want - '0')
            << row.name << " from start " << s << ", flag " << f;
      }
      // guide_j, score and grad: '-' unchanged, 'n' newly computed (so unlike the planted
      // values of the start states).
      const bool guide_same = x.guide_j == before.guide;
      const bool score_same = x.score == before.score;
      const bool grad_same = same_params(x.grad, before.grad);
      EXPECT_EQ(guide_same, row.flags[5] == '-') << row.name << " from start " << s;
      EXPECT_EQ(score_same, row.flags[6] == '-') << row.name << " from start " << s;
      EXPECT_EQ(grad_same, row.flags[7] == '-') << row.name << " from start " << s;
    }
  }
  EXPECT_GE(ran, 20);

  // The buf_allocated columns: only alloc_dp and score_and_grad set them.
  P x = starts[0]();
  auto& ep = engines_of<float, DpModel::NwAffine>(x);
  x.score_and_grad_with_dp(worker);
  EXPECT_FALSE(ep.full.buf_allocated || ep.banded.buf_allocated);
  x.score_and_grad();
  EXPECT_TRUE(ep.full.buf_allocated && ep.banded.buf_allocated);
  x.drop_dp();
  EXPECT_TRUE(ep.full.buf_allocated && ep.banded.buf_allocated);
}

// The engine flags each alignment operation leaves on the engine it used.
TEST(SeqPairFlags, EngineFlagsAfterEachOperation) {
  const AlignParams p = dna_params();
  struct Row {
    const char* name;
    bool soft;
    bool banded;
    const char* flags;  // problem_set viterbi_kept fb_kept viterbi_done fb_done last_was_fb
  };
  const Row rows[] = {
      {"align_full", false, false, "110100"},           {"align_full", true, false, "111111"},
      {"realign_banded", false, true, "110100"},        {"realign_banded", true, true, "111111"},
      {"score_and_grad_with_dp", false, false, "100100"}, {"score_and_grad_with_dp", true, false, "100111"},
      {"banded_grad_with_dp", false, true, "100100"},   {"banded_grad_with_dp", true, true, "100111"},
  };
  for (const Row& row : rows) {
    SeqPairT<double> x("GATTACA", "GACTATA", p, GapModel::Affine, AlignMode::Local,
                       row.soft ? GradMode::Soft : GradMode::Hard, kIsaAuto, TracebackMode::Auto);
    DpBufferT<double> worker;
    x.alloc_dp();
    x.align_full();
    x.realign_banded(1);  // both engines hold results now
    const std::string name = row.name;
    if (name == "align_full") x.align_full();
    if (name == "realign_banded") x.realign_banded(2);
    if (name == "score_and_grad_with_dp") x.score_and_grad_with_dp(worker);
    if (name == "banded_grad_with_dp") x.banded_grad_with_dp(worker, 2);
    auto& ep = engines_of<double, DpModel::SwAffine>(x);
    const EngineBaseT<double>& e = row.banded ? static_cast<EngineBaseT<double>&>(ep.banded)
                                              : static_cast<EngineBaseT<double>&>(ep.full);
    const uint8_t got[6] = {e.problem_set, e.viterbi_kept, e.fb_kept, e.viterbi_done, e.fb_done, e.last_was_fb};
    for (int f = 0; f < 6; ++f)
      EXPECT_EQ(got[f], row.flags[f] - '0') << name << (row.soft ? " soft" : " hard") << ", flag " << f;
    // compute_grad changes no engine flag.
    if (name == "align_full" || name == "realign_banded") {
      x.compute_grad();
      const uint8_t after[6] = {e.problem_set, e.viterbi_kept, e.fb_kept, e.viterbi_done, e.fb_done, e.last_was_fb};
      EXPECT_EQ(0, std::memcmp(got, after, 6)) << name;
    }
  }
}

TEST(SeqPairRecord, ConstructionReadersAndTracebackResolution) {
  const AlignParams p = dna_params();
  struct Case {
    DpModel m;
    TracebackMode tb;
    const char* f32;
    const char* f64;
  };
  const Case cases[] = {
      {DpModel::NwLinear, TracebackMode::Auto, "pointers", "pointers"},
      {DpModel::SwLinear, TracebackMode::Auto, "pointers", "pointers"},
      {DpModel::NwAffine, TracebackMode::Auto, "hirschberg_pmax", "hirschberg"},
      {DpModel::SwAffine, TracebackMode::Auto, "pointers", "pointers"},
      {DpModel::NwAffine, TracebackMode::Scores, "scores", "scores"},
      {DpModel::NwLinear, TracebackMode::Hirschberg, "hirschberg", "hirschberg"},
  };
  for (const Case& c : cases) {
    auto f = make_pair<float>("ACG", "AG", p, c.m, GradMode::Hard, c.tb);
    auto d = make_pair<double>("ACG", "AG", p, c.m, GradMode::Hard, c.tb);
    EXPECT_STREQ(f.traceback(), c.f32);
    EXPECT_STREQ(d.traceback(), c.f64);
    EXPECT_EQ(f.engines.index(), static_cast<std::size_t>(c.m));
    std::visit([](auto& ep) { EXPECT_EQ(ep.banded.traceback, TracebackMode::Scores); }, f.engines);
  }
  auto x = make_pair<float>("ACGT", "GG", p, DpModel::NwAffine);
  EXPECT_EQ(x.hb_cutoff, 512);
  EXPECT_EQ(x.seq_a(), "ACGT");
  EXPECT_EQ(x.seq_b(), "GG");
  EXPECT_FALSE(x.score_or_none() || x.grad_or_none() || x.guide_j_or_none());
  EXPECT_EQ(x.grad.alphabet, p.alphabet);
  EXPECT_EQ(x.grad.matrix, std::vector<double>(16, 0.0));
  EXPECT_EQ(error_text([&] { x.require_score(); }),
            "vireon: score not valid; call align_full() or realign_banded() first");
  // An error in both sequences names seq_a.
  EXPECT_NE(error_text([&] { make_pair<float>("AXG", "ZZ", p, DpModel::NwAffine); }).find("position 1"),
            std::string::npos);
  // Empty sequences are accepted and align.
  auto e = make_pair<double>("", "", p, DpModel::NwAffine);
  e.score_and_grad();
  EXPECT_EQ(e.score, 0.0);
  EXPECT_EQ(e.guide_j, std::vector<int32_t>{0});
  EXPECT_EQ(e.aligned(), (std::pair<std::string, std::string>{"", ""}));
}

// ---------------------------------------------------------------------------------------
// Results against the one-shot functions and an independent scorer

TEST(SeqPairResults, AlignAndGradientEqualTheOneShotFunctions) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 6; ++trial) {
    const AlignParams p = trial % 2 ? dna_params() : int_params(rng);
    const std::string a = random_dna(rng, 3 + trial * 7);
    const std::string b = mutated(rng, a) + random_dna(rng, trial);
    each_kind([&]<class T, DpModel M>() {
      for (GradMode gm : {GradMode::Hard, GradMode::Soft}) {
        const ScoreGrad want = gm == GradMode::Hard
                                   ? one_shot_hard_grad<T, M>(a, b, p, 0, "", "", "auto")
                                   : one_shot_soft_grad<T, M>(a, b, p, 0, "", "", "auto");
        auto x = make_pair<T>(a, b, p, M, gm);
        x.alloc_dp();
        x.align_full();
        EXPECT_EQ(x.score, want.value) << a << " " << b;
        ASSERT_EQ(x.guide_j.size(), a.size() + 1);
        // A global guide is the one of the pair's own rows: entry i is the column where
        // the path enters row i, so entry 0 is 0 even after leading gaps in a.
        if (!is_local(M)) {
          const auto rows = x.aligned();
          EXPECT_EQ(x.guide_j, guide_j_from_aligned(rows.first, rows.second)) << a << " " << b;
        }
        x.compute_grad();
        EXPECT_TRUE(same_params(x.grad, want.grad)) << a << " " << b;
        auto y = make_pair<T>(a, b, p, M, gm);
        const ScoreGrad got = y.score_and_grad();
        EXPECT_EQ(got.value, want.value);
        EXPECT_TRUE(same_params(got.grad, want.grad));
        // The returned gradient is a copy: later work on the pair does not reach it.
        y.grad.gap_open_a = 1e9;
        y.compute_grad();
        EXPECT_TRUE(same_params(got.grad, want.grad));
      }
    });
  }
}

// aligned() re-scored by rescore() gives the pair's Viterbi score, for every model and
// traceback mode, on short pairs and on pairs that take the linear-memory route, after hard
// and soft alignments (soft: the score is log_Z, the rows are the Viterbi path).
TEST(SeqPairResults, AlignedRowsRescoreToTheScore) {
  std::mt19937 rng(5);
  const TracebackMode modes[] = {TracebackMode::Auto, TracebackMode::Pointers, TracebackMode::Scores,
                                 TracebackMode::Hirschberg, TracebackMode::HirschbergPmax};
  int checked = 0;
  for (int trial = 0; trial < 8; ++trial) {
    const AlignParams p = int_params(rng);
    const int len = trial < 6 ? 2 + trial * 5 : 530;  // more rows than the default cutoff
    const std::string a = random_dna(rng, len);
    const std::string b = trial % 3 == 0 ? random_dna(rng, len / 2 + 1) : mutated(rng, a);
    each_kind([&]<class T, DpModel M>() {
      // The optimum (exact in double with integer costs, and the double one-shot never
      // takes the prefix-max carry).
      const double best = one_shot_score<double, M>(a, b, p, 0, "", "", "auto");
      for (TracebackMode tb : modes) {
        const bool hb = tb == TracebackMode::Hirschberg || tb == TracebackMode::HirschbergPmax;
        if (hb && !is_affine(M)) continue;
        // The long pairs once per kind of record (pointers or linear memory).
        if (len > 512 && tb != TracebackMode::Auto && tb != TracebackMode::Hirschberg) continue;
        for (GradMode gm : {GradMode::Hard, GradMode::Soft}) {
          for (int32_t cutoff : {512, 3}) {
            if (len > 512 && cutoff == 3) continue;
            auto x = make_pair<T>(a, b, p, M, gm, tb);
            x.set_hb_cutoff(cutoff);
            x.alloc_dp();
            x.align_full();
            const auto [ra, rb] = x.aligned();
            ASSERT_EQ(ra.size(), rb.size());
            const double got = rescore(ra, rb, p, is_affine(M));
            // Only the prefix-max carry may return a suboptimal path; its score is that
            // path's own.
            const bool pmax = std::string(x.traceback()) == "hirschberg_pmax" &&
                              static_cast<int32_t>(a.size()) > cutoff;
            if (gm == GradMode::Hard) EXPECT_EQ(got, x.score) << ra << "\n" << rb;
            if (pmax)
              EXPECT_LE(got, best);
            else
              EXPECT_EQ(got, best) << ra << "\n" << rb;
            if (is_local(M)) {
              EXPECT_NE(a.find(ungapped(ra)), std::string::npos);
              EXPECT_NE(b.find(ungapped(rb)), std::string::npos);
            } else {
              EXPECT_EQ(ungapped(ra), a);
              EXPECT_EQ(ungapped(rb), b);
            }
            // formatted() lays out the same rows.
            EXPECT_EQ(x.formatted(0), format_alignment_block(ra, rb, 0));
            ++checked;
          }
        }
      }
    });
  }
  EXPECT_GT(checked, 250);
}

TEST(SeqPairResults, LocalPairWithoutPositiveCellGivesEmptyRows) {
  std::vector<double> mat(16, -2.0);
  const AlignParams p = AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 1.0, 1.0, 1.0, 1.0);
  const std::string a(40, 'A'), b(30, 'C');
  each_kind([&]<class T, DpModel M>() {
    if (!is_local(M)) return;
    for (TracebackMode tb : {TracebackMode::Pointers, TracebackMode::Scores, TracebackMode::Hirschberg}) {
      if (tb == TracebackMode::Hirschberg && !is_affine(M)) continue;
      auto x = make_pair<T>(a, b, p, M, GradMode::Hard, tb);
      x.set_hb_cutoff(4);
      x.score_and_grad();
      EXPECT_EQ(x.score, 0.0);
      EXPECT_EQ(x.aligned(), (std::pair<std::string, std::string>{"", ""}));
      EXPECT_EQ(x.formatted(60), "");
      EXPECT_TRUE(same_params(x.grad, AlignParams::zero_like(p)));
      x.realign_banded(3);
      EXPECT_EQ(x.aligned(), (std::pair<std::string, std::string>{"", ""}));
    }
  });
}

// A band at least as wide as sequence b covers every cell: the same score, log_Z, path and
// gradient as the full tables, and a half-width at the top of the int32 range must not
// overflow the band columns.
TEST(SeqPairResults, CoveringBandEqualsFullAlignment) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 4; ++trial) {
    const AlignParams p = trial % 2 ? dna_params() : int_params(rng);
    const std::string a = random_dna(rng, 5 + 9 * trial);
    const std::string b = mutated(rng, a);
    each_kind([&]<class T, DpModel M>() {
      for (GradMode gm : {GradMode::Hard, GradMode::Soft}) {
        // Score tables on both sides, so both walk the same tie rules.
        auto full = make_pair<T>(a, b, p, M, gm, TracebackMode::Scores);
        full.score_and_grad();
        for (int32_t bw : {static_cast<int32_t>(b.size()), static_cast<int32_t>(b.size()) + 5,
                           std::numeric_limits<int32_t>::max()}) {
          auto x = make_pair<T>(a, b, p, M, gm, TracebackMode::Scores);
          x.score_and_grad();
          x.realign_banded(bw);
          EXPECT_EQ(x.score, full.score) << bw;
          EXPECT_EQ(x.guide_j, full.guide_j) << bw;
          EXPECT_EQ(x.aligned(), full.aligned());
          x.compute_grad();
          if (gm == GradMode::Hard) {
            EXPECT_TRUE(same_params(x.grad, full.grad));
          } else {
            for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(x.grad.matrix[k], full.grad.matrix[k], 1e-12);
            EXPECT_NEAR(x.grad.gap_open_a, full.grad.gap_open_a, 1e-12);
            EXPECT_NEAR(x.grad.gap_extend_b, full.grad.gap_extend_b, 1e-12);
          }
        }
      }
    });
  }
}

// ---------------------------------------------------------------------------------------
// Parameters: swaps, in-place changes, the old object gone

TEST(SeqPairParams, AlignedAfterTheOldParametersAreGone) {
  std::mt19937 rng(8);
  const std::string a = random_dna(rng, 40), b = mutated(rng, a);
  each_kind([&]<class T, DpModel M>() {
    for (TracebackMode tb : {TracebackMode::Auto, TracebackMode::Scores, TracebackMode::Pointers}) {
      for (bool banded : {false, true}) {
        auto p1 = std::make_unique<AlignParams>(int_params(rng));
        const AlignParams p2 = *p1;  // the same values in another object
        auto x = make_pair<T>(a, b, *p1, M, GradMode::Hard, tb);
        x.set_hb_cutoff(5);
        x.score_and_grad();
        if (banded) x.realign_banded(3);
        const auto rows = x.aligned();
        const double score = x.score;
        x.set_params(p2);
        // Scramble, then free the old object: nothing may read it any more.
        p1->gap_open_a = p1->gap_extend_a = p1->gap_open_b = p1->gap_extend_b = -1e30;
        for (double& v : p1->matrix) v = std::nan("");
        p1.reset();
        EXPECT_EQ(x.aligned(), rows);
        EXPECT_EQ(x.formatted(7), format_alignment_block(rows.first, rows.second, 7));
        x.realign_banded(static_cast<int32_t>(b.size()));
        EXPECT_EQ(x.score, score);
        EXPECT_EQ(rescore(x.aligned().first, x.aligned().second, p2, is_affine(M)), score);
        x.compute_grad();
      }
    }
  });
}

// Changing the bound object in place keeps score_valid (the caller's business to call
// set_params), but neither a re-derivation nor the gradient sees the change.
TEST(SeqPairParams, InPlaceChangesReachNoCachedResult) {
  std::mt19937 rng(9);
  const std::string a = random_dna(rng, 30), b = mutated(rng, a);
  each_kind([&]<class T, DpModel M>() {
    AlignParams p = int_params(rng);
    const AlignParams orig = p;
    auto x = make_pair<T>(a, b, p, M, GradMode::Hard, TracebackMode::Scores);
    x.alloc_dp();
    x.align_full();
    const auto rows = x.aligned();
    p.gap_open_a += 50.0;
    p.gap_extend_b += 50.0;
    for (double& v : p.matrix) v = -v;
    EXPECT_TRUE(x.score_valid);
    EXPECT_EQ(x.aligned(), rows);
    x.compute_grad();
    const ScoreGrad want = one_shot_hard_grad<T, M>(a, b, orig, 0, "", "", "scalar_fallback");
    EXPECT_TRUE(same_params(x.grad, want.grad));
  });
}

TEST(SeqPairParams, SetParamsChecksTheAlphabetObject) {
  const AlignParams p = dna_params();
  const AlignParams same_symbols = dna_params();  // interned: the same alphabet object
  std::vector<double> mat(25, 1.0);
  const AlignParams other = AlignParams::from_rows(mat.data(), 5, 5, "ACGTN");
  auto x = make_pair<float>("ACGT", "AGT", p, DpModel::NwAffine);
  x.score_and_grad();
  const PairState before = PairState::of(x);
  EXPECT_EQ(error_text([&] { x.set_params(other); }),
            "vireon: set_params() cannot change the alphabet (\"ACGT\" -> \"ACGTN\"); construct a "
            "new SeqPair instead");
  EXPECT_TRUE(PairState::of(x) == before);
  EXPECT_EQ(x.params, &p);
  x.set_params(same_symbols);
  EXPECT_EQ(x.params, &same_symbols);
  EXPECT_FALSE(x.score_or_none() || x.grad_or_none());
  EXPECT_EQ(x.guide_j_or_none(), before.guide);
  EXPECT_TRUE(x.dp_valid);
}

// ---------------------------------------------------------------------------------------
// Refusals

TEST(SeqPairRefusals, MessagesAndStateAfterwards) {
  const AlignParams p = dna_params();
  using P = SeqPairT<double>;
  auto fresh = [&](GradMode gm = GradMode::Hard, DpModel m = DpModel::NwAffine,
                   TracebackMode tb = TracebackMode::Auto) { return make_pair<double>("GATTACA", "GCATTA", p, m, gm, tb); };
  auto aligned = [&](GradMode gm = GradMode::Hard) {
    P x = fresh(gm);
    x.alloc_dp();
    x.align_full();
    return x;
  };
  DpBufferT<double> worker;
  struct Case {
    const char* name;
    std::function<P()> setup;
    std::function<void(P&)> op;
    const char* kind;  // "logic" or "arg"
    const char* message;
  };
  const char* own = "vireon: own DP buffer not allocated; call alloc_buf() before compute_viterbi() / compute_forward_back()";
  const Case cases[] = {
      {"align_full without alloc_dp", [&] { return fresh(); }, [](P& x) { x.align_full(); }, "logic", own},
      {"realign_banded before alignment", [&] { return fresh(); }, [](P& x) { x.realign_banded(2); }, "logic",
       "vireon: call align_full() before realign_banded()"},
      {"realign_banded without own buffer",
       [&] { P x = fresh(); x.score_and_grad_with_dp(worker); return x; }, [](P& x) { x.realign_banded(2); },
       "logic", own},
      {"realign_banded negative", [&] { return aligned(); }, [](P& x) { x.realign_banded(-1); }, "arg",
       "vireon: bandwidth must be >= 0, got -1"},
      {"compute_grad before alignment", [&] { return fresh(); }, [](P& x) { x.compute_grad(); }, "logic",
       "vireon: call align_full() or realign_banded() first"},
      {"compute_grad after set_params", [&] { P x = aligned(); x.compute_grad(); x.set_params(p); return x; },
       [](P& x) { x.compute_grad(); }, "logic", "vireon: call align_full() or realign_banded() first"},
      {"compute_grad after drop_dp", [&] { P x = aligned(); x.compute_grad(); x.drop_dp(); return x; },
       [](P& x) { x.compute_grad(); }, "logic",
       "vireon: DP tables have been dropped; call align_full() or realign_banded() first"},
      {"compute_grad after worker buffer", [&] { P x = fresh(); x.score_and_grad_with_dp(worker); return x; },
       [](P& x) { x.compute_grad(); }, "logic",
       "vireon: DP tables have been dropped; call align_full() or realign_banded() first"},
      {"compute_grad grad_mode none", [&] { return aligned(GradMode::None); }, [](P& x) { x.compute_grad(); },
       "logic", "vireon: grad_mode is None; construct with Hard or Soft to enable gradients"},
      {"compute_grad soft without forward-backward tables",
       [&] {
         P x = aligned(GradMode::Soft);
         x.compute_grad();
         std::get<EnginePairT<double, DpModel::NwAffine>>(x.engines).full.fb_kept = 0;
         return x;
       },
       [](P& x) { x.compute_grad(); }, "logic", "vireon: call compute_forward_back() first"},
      {"banded_grad_with_dp before alignment", [&] { return fresh(); },
       [&](P& x) { x.banded_grad_with_dp(worker, 2); }, "logic",
       "vireon: banded_grad_with_dp() needs a guide path; run the full score_and_grad_with_dp() (or "
       "align_full()) at least once first"},
      {"aligned before alignment", [&] { return fresh(); }, [](P& x) { x.aligned(); }, "logic",
       "vireon: alignment not computed; call align_full() first"},
      {"formatted after drop_dp", [&] { P x = aligned(); x.drop_dp(); return x; }, [](P& x) { x.formatted(3); },
       "logic", "vireon: DP tables have been dropped; call align_full() or realign_banded() first"},
      {"linear pair with hirschberg", [&] { P x = fresh(GradMode::Hard, DpModel::NwLinear, TracebackMode::Hirschberg); x.alloc_dp(); return x; },
       [](P& x) { x.align_full(); }, "logic",
       "vireon: traceback=\"hirschberg\" is implemented for the affine gap model only (the linear model has no "
       "gap-open state to carry across a split)"},
      {"hb_cutoff 0", [&] { return aligned(); }, [](P& x) { x.set_hb_cutoff(0); }, "arg",
       "vireon: hb_cutoff must be >= 1"},
  };
  for (const Case& c : cases) {
    P x = c.setup();
    const PairState before = PairState::of(x);
    const int32_t cutoff = x.hb_cutoff;
    std::string what, kind;
    try {
      c.op(x);
    } catch (const std::invalid_argument& e) {
      what = e.what();
      kind = "arg";
    } catch (const std::logic_error& e) {
      what = e.what();
      kind = "logic";
    }
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(what, c.message) << c.name;
    EXPECT_TRUE(PairState::of(x) == before) << c.name;
    EXPECT_EQ(x.hb_cutoff, cutoff) << c.name;
  }

  // score_and_grad with grad_mode none: aligned as by align_full, then the refusal.
  P none = fresh(GradMode::None);
  EXPECT_EQ(error_text([&] { none.score_and_grad(); }),
            "vireon: grad_mode is None; construct with Hard or Soft to enable gradients");
  EXPECT_TRUE(none.score_valid && none.path_valid && none.dp_valid);
  EXPECT_FALSE(none.grad_valid);
  // ... while the worker-buffer operation takes it as no error.
  P none2 = fresh(GradMode::None);
  none2.score_and_grad_with_dp(worker);
  EXPECT_TRUE(none2.score_valid && !none2.grad_valid && !none2.dp_valid);
  EXPECT_EQ(none2.score, none.score);
  // drop_dp on a new pair and twice is harmless; realign_banded works after it.
  P d = fresh();
  d.drop_dp();
  EXPECT_FALSE(d.dp_valid || d.path_valid);
  d.score_and_grad();
  d.drop_dp();
  d.drop_dp();
  d.realign_banded(2);
  d.compute_grad();
  EXPECT_TRUE(d.grad_valid && d.path_banded);
  d.align_full();
  EXPECT_FALSE(d.path_banded);
}

// ---------------------------------------------------------------------------------------
// Output

TEST(SeqPairOutput, FormatAlignmentBlock) {
  struct Case {
    const char *a, *b;
    int32_t width;
    const char* want;
  };
  const Case cases[] = {
      {"AC-GT", "ACAGA", 0, "AC-GT\n|| |.\nACAGA"},
      {"AC-GT", "ACAGA", -5, "AC-GT\n|| |.\nACAGA"},
      {"AC-GT", "ACAGA", 5, "AC-GT\n|| |.\nACAGA"},
      {"AC-GT", "ACAGA", 60, "AC-GT\n|| |.\nACAGA"},
      {"ACGT", "A-GA", 2, "AC\n| \nA-\n\nGT\n|.\nGA"},
      {"ACGTA", "A-GAA", 2, "AC\n| \nA-\n\nGT\n|.\nGA\n\nA\n|\nA"},
      {"", "", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_alignment_block(c.a, c.b, c.width), c.want) << c.a << " " << c.width;
  EXPECT_THROW(format_alignment_block("AC", "A", 3), std::invalid_argument);
}

TEST(SeqPairOutput, CopyAndMoveAreSelfContained) {
  const AlignParams p = dna_params();
  each_kind([&]<class T, DpModel M>() {
    for (bool banded : {false, true}) {
      auto src = std::make_unique<SeqPairT<T>>(make_pair<T>("GATTACAGATTACA", "GACTACATTA", p, M, GradMode::Soft));
      src->set_hb_cutoff(3);
      src->score_and_grad();
      if (banded) src->realign_banded(2);
      const auto rows = src->aligned();
      src->compute_grad();
      const AlignParams g = src->grad;
      SeqPairT<T> copy(*src);
      EXPECT_TRUE(PairState::of(copy) == PairState::of(*src));
      EXPECT_EQ(copy.params, src->params);
      SeqPairT<T> staged(*src);
      SeqPairT<T> moved(std::move(staged));
      src.reset();
      EXPECT_EQ(copy.aligned(), rows);
      EXPECT_EQ(moved.aligned(), rows);
      copy.grad.gap_open_a = 7.0;
      copy.compute_grad();
      moved.compute_grad();
      EXPECT_TRUE(same_params(copy.grad, g));
      EXPECT_TRUE(same_params(moved.grad, g));
    }
  });
}

// ---------------------------------------------------------------------------------------
// Worker-buffer operations

// One buffer reused from a large pair to a small one, its tables poisoned in between, gives
// exactly the own-buffer results.
TEST(SeqPairWorkerBuffer, ReusedPoisonedBufferGivesOwnBufferResults) {
  std::mt19937 rng(21);
  const AlignParams p = int_params(rng);
  const std::string big_a = random_dna(rng, 90), big_b = mutated(rng, big_a);
  const std::string a = random_dna(rng, 17), b = mutated(rng, a);
  each_kind([&]<class T, DpModel M>() {
    for (GradMode gm : {GradMode::Hard, GradMode::Soft, GradMode::None}) {
      DpBufferT<T> buf;
      auto big = make_pair<T>(big_a, big_b, p, M, gm);
      big.set_hb_cutoff(8);
      big.score_and_grad_with_dp(buf);
      big.banded_grad_with_dp(buf, 4);
      buf.for_each_table([](auto& t) {
        using V = typename std::decay_t<decltype(t)>::value_type;
        if constexpr (std::is_floating_point_v<V>)
          std::fill(t.begin(), t.end(), std::numeric_limits<V>::quiet_NaN());
        else if constexpr (std::is_arithmetic_v<V>)
          std::fill(t.begin(), t.end(), V(0xA5));
        else if (!t.empty())   // the soft kernels' band rows: ranges far outside any band
          std::memset(static_cast<void*>(t.data()), 0xA5, t.size() * sizeof(V));
      });
      auto own = make_pair<T>(a, b, p, M, gm);
      auto work = make_pair<T>(a, b, p, M, gm);
      own.set_hb_cutoff(8);
      work.set_hb_cutoff(8);
      own.alloc_dp();
      own.align_full();
      if (gm != GradMode::None) own.compute_grad();
      work.score_and_grad_with_dp(buf);
      EXPECT_EQ(work.score, own.score);
      EXPECT_EQ(work.guide_j, own.guide_j);
      EXPECT_TRUE(same_params(work.grad, own.grad));
      EXPECT_EQ(work.grad_valid, gm != GradMode::None);
      EXPECT_FALSE(work.dp_valid);
      own.realign_banded(2);
      if (gm != GradMode::None) own.compute_grad();
      work.banded_grad_with_dp(buf, 2);
      EXPECT_EQ(work.score, own.score);
      EXPECT_EQ(work.guide_j, own.guide_j);
      EXPECT_TRUE(same_params(work.grad, own.grad));
      EXPECT_TRUE(work.path_banded);
      EXPECT_EQ(work.require_score(), own.score);
      // The pair's own tables were never used.
      std::visit([](auto& ep) { EXPECT_EQ(ep.full.own_buffer.VM.capacity() + ep.full.own_buffer.H.capacity(), 0u); },
                 work.engines);
    }
  });
}

// ---------------------------------------------------------------------------------------
// Memory

TEST(SeqPairMemory, RepeatedAlignmentsAllocateNothing) {
  std::mt19937 rng(2);
  const AlignParams p = int_params(rng);
  const std::string a = random_dna(rng, 60), b = mutated(rng, a);
  each_kind([&]<class T, DpModel M>() {
    for (GradMode gm : {GradMode::Hard, GradMode::Soft}) {
      for (int32_t cutoff : {512, 6}) {
        auto x = make_pair<T>(a, b, p, M, gm);
        x.set_hb_cutoff(cutoff);
        x.alloc_dp();
        x.align_full();
        x.compute_grad();
        x.realign_banded(4);
        x.compute_grad();
        DpBufferT<T> worker;
        x.score_and_grad_with_dp(worker);
        x.banded_grad_with_dp(worker, 4);
        const int64_t start = alloc_hooks::allocations.load();
        for (int k = 0; k < 3; ++k) {
          x.align_full();
          x.compute_grad();
          x.realign_banded(4);
          x.compute_grad();
          x.score_and_grad();
          x.score_and_grad_with_dp(worker);
          x.banded_grad_with_dp(worker, 4);
        }
        EXPECT_EQ(alloc_hooks::allocations.load() - start, 0) << "cutoff " << cutoff;
      }
    }
  });
}

// ---------------------------------------------------------------------------------------
// Exception safety: a failed allocation at every point

namespace {

// Runs op with the k-th DP table allocation (k = 1, 2, ...) failing until op gets through.
// After each failure check(x, before) runs on the pair; returns how many points failed.
template <class P, class Op, class Check>
int fail_each_allocation(P& x, Op&& op, Check&& check) {
  for (int k = 1;; ++k) {
    const PairState before = PairState::of(x);
    alloc_hooks::fail_in.store(k);
    bool threw = false;
    try {
      op(x);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    alloc_hooks::fail_in.store(0);
    if (!threw) return k - 1;
    check(x, before);
  }
}

}  // namespace

TEST(SeqPairExceptionSafety, EveryFailedTableAllocationLeavesAConsistentPair) {
  std::mt19937 rng(4);
  const AlignParams p = int_params(rng);
  const std::string a = random_dna(rng, 40), b = mutated(rng, a);
  each_kind([&]<class T, DpModel M>() {
    for (GradMode gm : {GradMode::Hard, GradMode::Soft}) {
      for (int32_t cutoff : {512, 5}) {
        // The reference results of an undisturbed pair.
        auto ref = make_pair<T>(a, b, p, M, gm);
        ref.set_hb_cutoff(cutoff);
        ref.score_and_grad();
        const double ref_full_score = ref.score;
        const auto ref_rows = ref.aligned();
        ref.realign_banded(3);
        ref.compute_grad();
        const auto ref_banded_rows = ref.aligned();

        // A failed operation leaves the pair as it was; what the engine left is refused.
        auto check = [&](SeqPairT<T>& x, const PairState& before) {
          EXPECT_TRUE(PairState::of(x) == before);
          if (x.path_valid && x.dp_valid) {
            try {
              const auto rows = x.aligned();
              EXPECT_EQ(rows, x.path_banded ? ref_banded_rows : ref_rows);
            } catch (const std::logic_error&) {
            }
          }
          if (x.score_valid && x.dp_valid) {
            try {
              x.compute_grad();
            } catch (const std::logic_error&) {
            }
            EXPECT_EQ(x.guide_j, before.guide);
          }
        };
        auto x = make_pair<T>(a, b, p, M, gm);
        x.set_hb_cutoff(cutoff);
        const int n1 = fail_each_allocation(x, [](auto& y) { y.score_and_grad(); }, check);
        EXPECT_GT(n1, 0);
        EXPECT_EQ(x.score, ref_full_score);
        EXPECT_EQ(x.aligned(), ref_rows);
        // Then the banded engine's first tables fail in turn.
        fail_each_allocation(x, [](auto& y) { y.realign_banded(3); }, check);
        EXPECT_EQ(x.aligned(), ref_banded_rows);
        x.compute_grad();
        EXPECT_TRUE(same_params(x.grad, ref.grad));
        // Worker-buffer operations on a fresh buffer.
        auto w = make_pair<T>(a, b, p, M, gm);
        w.set_hb_cutoff(cutoff);
        DpBufferT<T> buf;
        fail_each_allocation(w, [&](auto& y) { y.score_and_grad_with_dp(buf); }, check);
        DpBufferT<T> buf2;
        fail_each_allocation(w, [&](auto& y) { y.banded_grad_with_dp(buf2, 3); }, check);
        EXPECT_EQ(w.guide_j, ref.guide_j);
        EXPECT_TRUE(same_params(w.grad, ref.grad));
      }
    }
  });
}

// The fill of a problem whose tables cannot grow, after an earlier fill of the same engine
// held results (here: a linear-memory traceback, then a pointer fill once the cutoff was
// raised): no flag of the earlier fill may survive, or the gradient would walk tables that
// were never grown.
TEST(SeqPairExceptionSafety, FailedFillKeepsNoFlagOfTheEarlierFill) {
  std::mt19937 rng(6);
  const AlignParams p = int_params(rng);
  const std::string a = random_dna(rng, 50), b = mutated(rng, a);
  auto x = make_pair<float>(a, b, p, DpModel::NwAffine, GradMode::Hard, TracebackMode::Hirschberg);
  x.set_hb_cutoff(4);
  x.score_and_grad();
  auto& e = engines_of<float, DpModel::NwAffine>(x).full;
  ASSERT_TRUE(e.has_op_path());
  x.set_hb_cutoff(512);
  alloc_hooks::fail_in.store(1);
  EXPECT_THROW(x.align_full(), std::bad_alloc);
  alloc_hooks::fail_in.store(0);
  EXPECT_FALSE(e.viterbi_kept || e.viterbi_done);
  EXPECT_EQ(error_text([&] { x.compute_grad(); }), "vireon: call compute_viterbi() first");
  EXPECT_EQ(error_text([&] { x.aligned(); }), "vireon: call compute_viterbi() first");
  // The engine on its own, without a new binding in between: the same fault at the fill.
  FullDpEngineT<double, DpModel::NwAffine> d{};
  d.traceback = TracebackMode::Hirschberg;
  d.hb_cutoff = 4;
  d.alloc_buf();
  const auto ca = p.alphabet->encode(a), cb = p.alphabet->encode(b);
  d.set_problem(ca, cb, p, 0);
  d.compute_viterbi(d.own_buffer);
  ASSERT_TRUE(d.has_op_path() && d.viterbi_kept);
  d.hb_cutoff = 512;  // the pointer fill needs tables the linear-memory route never grew
  alloc_hooks::fail_in.store(1);
  EXPECT_THROW(d.compute_viterbi(d.own_buffer), std::bad_alloc);
  alloc_hooks::fail_in.store(0);
  EXPECT_FALSE(d.viterbi_kept || d.viterbi_done);
  EXPECT_EQ(error_text([&] { d.require_viterbi(); }), "vireon: call compute_viterbi() first");
  EXPECT_EQ(error_text([&] { (void)d.score(); }),
            "vireon: call compute_viterbi() or compute_forward_back() before score()");
  // Forward-backward likewise: a pass that fails keeps no flag of the pass before it.
  d.compute_forward_back(d.own_buffer);
  ASSERT_TRUE(d.fb_kept && d.fb_done && d.last_was_fb);
  DpBufferT<double> worker;
  alloc_hooks::fail_in.store(1);
  EXPECT_THROW(d.compute_forward_back(worker), std::bad_alloc);
  alloc_hooks::fail_in.store(0);
  EXPECT_FALSE(d.fb_kept || d.fb_done || d.last_was_fb);
  EXPECT_THROW((void)d.log_z(), std::logic_error);
}

// Binding allocates the engine's own copies of the parameters; when that fails the engine
// must be unbound, not bound to the old problem's flags over the new sequences.
TEST(SeqPairExceptionSafety, FailedBindingLeavesAnUnboundEngine) {
  const AlignParams small = dna_params();
  std::vector<double> mat(400, 1.0);
  const AlignParams wide = AlignParams::from_rows(mat.data(), 20, 20, "ACDEFGHIKLMNPQRSTVWY", 1, 1, 1, 1);
  const auto sa = small.alphabet->encode("ACG");
  const auto wa = wide.alphabet->encode("WWYYWWACDE");
  for (int k = 1; k <= 2; ++k) {
    BandedDpEngineT<float, DpModel::NwAffine> e{};
    e.alloc_buf();
    e.set_problem(sa, sa, small, 1, {});
    e.compute_viterbi(e.own_buffer);
    ASSERT_TRUE(e.viterbi_kept);
    g_new_fail_in.store(k);
    bool threw = false;
    try {
      e.set_problem(wa, wa, wide, 2, {});
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_new_fail_in.store(0);
    ASSERT_TRUE(threw) << k;
    EXPECT_FALSE(e.problem_set || e.viterbi_kept || e.viterbi_done) << k;
    EXPECT_EQ(error_text([&] { e.require_viterbi(); }), "vireon: call set_problem() first");
    e.set_problem(wa, wa, wide, 2, {});
    e.compute_viterbi(e.own_buffer);
    EXPECT_EQ(e.score(),
              (one_shot_score<float, DpModel::NwAffine>("WWYYWWACDE", "WWYYWWACDE", wide, 2, "", "", "auto")));
  }
  // A guide the band cannot use is refused before anything changes.
  BandedDpEngineT<double, DpModel::SwLinear> e{};
  e.set_problem(sa, sa, small, 1, {});
  EXPECT_THROW(e.set_problem(sa, sa, small, 1, {0, 1, 9, 3}), std::invalid_argument);
  EXPECT_THROW(e.set_problem(sa, sa, small, 1, {0, 1}), std::invalid_argument);
  EXPECT_THROW(e.set_problem(sa, sa, small, -1, {}), std::invalid_argument);
  EXPECT_TRUE(e.problem_set);
  EXPECT_EQ(e.guide_j, (std::vector<int32_t>{0, 1, 2, 3}));
}

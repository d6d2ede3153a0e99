// Readers of the Viterbi path: hard gradients, gapped strings and guides, from every
// path source (recorded op path, direction bytes, score tables row-major and striped).
//
// The checks are independent of the readers: the gapped strings are re-scored here and
// must reach the Viterbi score and spell the sequences, the gradient paired with the
// parameters must equal the score exactly (integer problems), and every source of the
// same path must give the same gradient, strings and guide. The affine tables come from
// a Gotoh recurrence written here (with its own direction bytes), so the readers are
// tested on row-major and striped layouts whatever fills exist.
#include <gtest/gtest.h>

#include "float_double.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engines/engines.hpp"

using namespace vireon;

namespace {

// ---------------------------------------------------------------------------------------
// Problems

struct Problem {
  std::string a_text, b_text;
  std::vector<uint8_t> a, b;
  AlignParams params;
};

Problem make_problem(const std::string& alphabet, const std::string& a, const std::string& b,
                     std::vector<double> mat, double go_a, double ge_a, double go_b, double ge_b) {
  const Alphabet* al = Alphabet::get(alphabet);
  Problem p;
  p.a_text = a;
  p.b_text = b;
  p.a = al->encode(a);
  p.b = al->encode(b);
  const auto N = static_cast<std::size_t>(al->size);
  p.params = AlignParams::from_rows(mat.data(), N, N, alphabet, go_a, ge_a, go_b, ge_b);
  return p;
}

std::vector<double> match_mismatch(int N, double match, double mismatch) {
  std::vector<double> mat(static_cast<std::size_t>(N) * N, mismatch);
  for (int c = 0; c < N; ++c) mat[static_cast<std::size_t>(c) * N + c] = match;
  return mat;
}

// Integer scores and costs, so every path score is exact and ties are frequent (small
// alphabets, small ranges). Gap costs are asymmetric; extends are at least 1 so that an
// optimal local path never starts or ends with a gap.
Problem random_int_problem(std::mt19937& rng, int m, int n) {
  static const char* kAlphabets[] = {"AB", "ACG", "ACGT"};
  const std::string alphabet = kAlphabets[std::uniform_int_distribution<int>(0, 2)(rng)];
  const int N = static_cast<int>(alphabet.size());
  std::uniform_int_distribution<int> sym(0, N - 1);
  std::uniform_int_distribution<int> off(-3, 1);
  std::uniform_int_distribution<int> diag(0, 4);
  std::uniform_int_distribution<int> open(0, 3);
  std::uniform_int_distribution<int> ext(1, 3);
  std::string a, b;
  for (int i = 0; i < m; ++i) a.push_back(alphabet[static_cast<std::size_t>(sym(rng))]);
  for (int j = 0; j < n; ++j) b.push_back(alphabet[static_cast<std::size_t>(sym(rng))]);
  std::vector<double> mat(static_cast<std::size_t>(N) * N);
  for (int x = 0; x < N; ++x)
    for (int y = 0; y < N; ++y) mat[static_cast<std::size_t>(x) * N + y] = x == y ? diag(rng) : off(rng);
  return make_problem(alphabet, a, b, mat, open(rng), ext(rng), open(rng), ext(rng));
}

// A non-decreasing guide from 0 to n, one entry per row.
std::vector<int32_t> random_guide(std::mt19937& rng, int m, int n) {
  std::vector<int32_t> g(static_cast<std::size_t>(m) + 1, 0);
  for (int i = 1; i <= m; ++i) {
    const int lo = g[static_cast<std::size_t>(i) - 1];
    g[static_cast<std::size_t>(i)] = std::uniform_int_distribution<int>(lo, n)(rng);
  }
  g[static_cast<std::size_t>(m)] = n;
  std::sort(g.begin(), g.end());
  return g;
}

template <class E>
E make_engine(int traceback, int kernel = -1) {
  E e{};
  e.hb_cutoff = 512;
  e.lanes = 1;
  e.traceback = static_cast<TracebackMode>(traceback);
  e.kernel = kernel;
  return e;
}

template <class E>
void bind(E& e, const Problem& p, int bw = 0, std::vector<int32_t> guide = {}) {
  if constexpr (E::banded)
    e.set_problem(p.a, p.b, p.params, bw, std::move(guide));
  else
    e.set_problem(p.a, p.b, p.params, bw);
}

// ---------------------------------------------------------------------------------------
// Independent views of a path given as gapped strings

bool is_affine_model(DpModel mo) { return mo == DpModel::NwAffine || mo == DpModel::SwAffine; }

// Score of an alignment from its columns: matrix entries, an extend cost per gap column
// and, affine, an open cost per maximal run of gap columns of one kind.
double rescore(const Problem& p, const std::string& ra, const std::string& rb, bool affine) {
  const Alphabet* al = p.params.alphabet;
  const auto N = static_cast<std::size_t>(al->size);
  double s = 0;
  char prev = 'M';
  for (std::size_t k = 0; k < ra.size(); ++k) {
    const char x = ra[k], y = rb[k];
    if (x != '-' && y != '-') {
      s += p.params.matrix[N * static_cast<std::size_t>(al->index_of(x)) +
                           static_cast<std::size_t>(al->index_of(y))];
      prev = 'M';
    } else if (y == '-') {
      s -= p.params.gap_extend_b;
      if (affine && prev != 'X') s -= p.params.gap_open_b;
      prev = 'X';
    } else {
      s -= p.params.gap_extend_a;
      if (affine && prev != 'Y') s -= p.params.gap_open_a;
      prev = 'Y';
    }
  }
  return s;
}

// Counts of an alignment, as the gradient must hold them.
AlignParams counts_of(const Problem& p, const std::string& ra, const std::string& rb, bool affine) {
  AlignParams g = AlignParams::zero_like(p.params);
  const Alphabet* al = p.params.alphabet;
  const auto N = static_cast<std::size_t>(al->size);
  char prev = 'M';
  for (std::size_t k = 0; k < ra.size(); ++k) {
    const char x = ra[k], y = rb[k];
    if (x != '-' && y != '-') {
      g.matrix[N * static_cast<std::size_t>(al->index_of(x)) + static_cast<std::size_t>(al->index_of(y))] += 1;
      prev = 'M';
    } else if (y == '-') {
      g.gap_extend_b -= 1;
      if (affine && prev != 'X') g.gap_open_b -= 1;
      prev = 'X';
    } else {
      g.gap_extend_a -= 1;
      if (affine && prev != 'Y') g.gap_open_a -= 1;
      prev = 'Y';
    }
  }
  return g;
}

double paired(const AlignParams& g, const AlignParams& p) {
  double s = 0;
  for (std::size_t k = 0; k < g.matrix.size(); ++k) s += g.matrix[k] * p.matrix[k];
  return s + g.gap_open_a * p.gap_open_a + g.gap_extend_a * p.gap_extend_a +
         g.gap_open_b * p.gap_open_b + g.gap_extend_b * p.gap_extend_b;
}

std::string ungapped(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '-') out.push_back(c);
  return out;
}

// Cells a path visits, in path order, from its start cell.
std::vector<GridCell> cells_of(GridCell start, const std::string& ra, const std::string& rb) {
  std::vector<GridCell> cells{start};
  GridCell c = start;
  for (std::size_t k = 0; k < ra.size(); ++k) {
    if (ra[k] != '-') ++c.row;
    if (rb[k] != '-') ++c.col;
    cells.push_back(c);
  }
  return cells;
}

// Expected guides, whatever the path source: each row the path touches gets the column of
// its first cell there in path order (where the path enters the row, rows 0 and m
// included); rows it never touches are interpolated between (0, 0) and (m, n).
std::vector<int32_t> expected_guide(int m, int n, const std::vector<GridCell>& cells) {
  std::vector<int32_t> g(static_cast<std::size_t>(m) + 1, -1);
  std::vector<bool> seen(g.size(), false);
  g[0] = 0;
  g[static_cast<std::size_t>(m)] = n;
  for (const GridCell& c : cells) {
    auto r = static_cast<std::size_t>(c.row);
    if (seen[r]) continue;
    g[r] = c.col;
    seen[r] = true;
  }
  fill_guide_gaps(g);
  return g;
}

// Op path of an alignment (0 M, 1 X, 2 Y).
std::vector<uint8_t> op_path_of(const std::string& ra, const std::string& rb) {
  std::vector<uint8_t> ops;
  for (std::size_t k = 0; k < ra.size(); ++k)
    ops.push_back(ra[k] != '-' && rb[k] != '-' ? 0 : (rb[k] == '-' ? 1 : 2));
  return ops;
}

// What the three readers give for one engine and buffer.
struct Read {
  std::string ra, rb;
  AlignParams grad;
  std::vector<int32_t> guide;
};

template <class E>
Read read_all(const E& e, const DpBufferT<typename E::value_type>& buf) {
  Read r;
  std::tie(r.ra, r.rb) = traceback_strings(e, buf);
  r.grad = AlignParams::zero_like(*e.params);
  hard_grad(e, buf, r.grad);
  r.guide = traceback_guide(e, buf);
  return r;
}

void expect_same_grad(const AlignParams& x, const AlignParams& y, const std::string& what) {
  EXPECT_EQ(x.matrix, y.matrix) << what;
  EXPECT_EQ(x.gap_open_a, y.gap_open_a) << what;
  EXPECT_EQ(x.gap_extend_a, y.gap_extend_a) << what;
  EXPECT_EQ(x.gap_open_b, y.gap_open_b) << what;
  EXPECT_EQ(x.gap_extend_b, y.gap_extend_b) << what;
}

void expect_same_read(const Read& x, const Read& y, const std::string& what) {
  EXPECT_EQ(x.ra, y.ra) << what;
  EXPECT_EQ(x.rb, y.rb) << what;
  expect_same_grad(x.grad, y.grad, what);
  EXPECT_EQ(x.guide, y.guide) << what;
}

// Checks one read of a Viterbi path against the problem and its score, independently of
// the reader: the strings spell the sequences (local: the aligned stretches ending at
// the end cell), re-score to the Viterbi score, the gradient holds their counts and pairs
// with the parameters to the score, and the guide follows the path. Returns the path's
// start cell.
GridCell check_read(const Problem& p, DpModel mo, const Read& r, double score, GridCell end,
                    const std::string& what) {
  const bool affine = is_affine_model(mo);
  const bool local = mo == DpModel::SwLinear || mo == DpModel::SwAffine;
  const int m = static_cast<int>(p.a.size()), n = static_cast<int>(p.b.size());
  EXPECT_EQ(r.ra.size(), r.rb.size()) << what;
  for (std::size_t k = 0; k < r.ra.size() && k < r.rb.size(); ++k)
    EXPECT_FALSE(r.ra[k] == '-' && r.rb[k] == '-') << what << " column " << k;
  const std::string sa = ungapped(r.ra), sb = ungapped(r.rb);
  GridCell start{0, 0};
  if (local) {
    EXPECT_LE(static_cast<int>(sa.size()), end.row) << what;
    EXPECT_LE(static_cast<int>(sb.size()), end.col) << what;
    start = GridCell{end.row - static_cast<int>(sa.size()), end.col - static_cast<int>(sb.size())};
    if (start.row >= 0 && start.col >= 0) {
      EXPECT_EQ(sa, p.a_text.substr(static_cast<std::size_t>(start.row), sa.size())) << what;
      EXPECT_EQ(sb, p.b_text.substr(static_cast<std::size_t>(start.col), sb.size())) << what;
    }
  } else {
    EXPECT_EQ(sa, p.a_text) << what;
    EXPECT_EQ(sb, p.b_text) << what;
  }
  EXPECT_EQ(rescore(p, r.ra, r.rb, affine), score) << what << "\n" << r.ra << "\n" << r.rb;
  expect_same_grad(r.grad, counts_of(p, r.ra, r.rb, affine), what);
  EXPECT_EQ(paired(r.grad, p.params), score) << what;
  EXPECT_EQ(r.guide, expected_guide(m, n, cells_of(start, r.ra, r.rb))) << what;
  // A global guide is the guide of its own gapped strings, row m included.
  if (!local && m > 0) EXPECT_EQ(r.guide, guide_j_from_aligned(r.ra, r.rb)) << what;
  return start;
}

// ---------------------------------------------------------------------------------------
// Affine tables of this test: a textbook Gotoh recurrence with the fills' rounding (open
// cost first, then extend) and tie order (M, X, Y), recording its own direction bytes.

template <class T>
struct Gotoh {
  int m = 0, n = 0;
  std::vector<T> VM, VX, VY;
  std::vector<uint8_t> pM, pX, pY;
  double score = 0;
  GridCell end{0, 0};
  int state = 0;
  std::size_t at(int i, int j) const { return static_cast<std::size_t>(i) * (n + 1) + j; }
};

template <class T>
int best_of(T a, T b, T c, T& v) {
  int k = 0;
  v = a;
  if (b > v) { v = b; k = 1; }
  if (c > v) { v = c; k = 2; }
  return k;
}

template <class T>
Gotoh<T> gotoh(const Problem& p, bool local) {
  Gotoh<T> g;
  g.m = static_cast<int>(p.a.size());
  g.n = static_cast<int>(p.b.size());
  const int m = g.m, n = g.n;
  const auto N = static_cast<std::size_t>(p.params.alphabet->size);
  const T go_a = static_cast<T>(p.params.gap_open_a), ge_a = static_cast<T>(p.params.gap_extend_a);
  const T go_b = static_cast<T>(p.params.gap_open_b), ge_b = static_cast<T>(p.params.gap_extend_b);
  const T ninf = -std::numeric_limits<T>::infinity();
  const std::size_t cells = static_cast<std::size_t>(m + 1) * (n + 1);
  g.VM.assign(cells, ninf);
  g.VX.assign(cells, ninf);
  g.VY.assign(cells, ninf);
  g.pM.assign(cells, Start);
  g.pX.assign(cells, M);
  g.pY.assign(cells, M);
  for (int j = 2; j <= n; ++j) g.pY[g.at(0, j)] = Y;
  for (int i = 2; i <= m; ++i) g.pX[g.at(i, 0)] = X;
  if (local) {
    for (int i = 0; i <= m; ++i) g.VM[g.at(i, 0)] = 0;
    for (int j = 0; j <= n; ++j) g.VM[g.at(0, j)] = 0;
  } else {
    g.VM[0] = 0;
    for (int i = 1; i <= m; ++i) g.VX[g.at(i, 0)] = -(static_cast<T>(i) * ge_b + go_b);
    for (int j = 1; j <= n; ++j) g.VY[g.at(0, j)] = -(static_cast<T>(j) * ge_a + go_a);
  }
  T best = 0;
  for (int i = 1; i <= m; ++i) {
    for (int j = 1; j <= n; ++j) {
      const std::size_t c = g.at(i, j), d = g.at(i - 1, j - 1), u = g.at(i - 1, j), l = g.at(i, j - 1);
      const T s = static_cast<T>(p.params.matrix[N * p.a[static_cast<std::size_t>(i) - 1] +
                                                 p.b[static_cast<std::size_t>(j) - 1]]);
      T v;
      g.pM[c] = static_cast<uint8_t>(best_of(g.VM[d], g.VX[d], g.VY[d], v));
      T vm = v + s;
      if (local && vm < 0) vm = 0;
      if (local && !(vm > 0)) g.pM[c] = Start;
      g.VM[c] = vm;
      g.pX[c] = static_cast<uint8_t>(best_of<T>((g.VM[u] - go_b) - ge_b, g.VX[u] - ge_b,
                                               (g.VY[u] - go_b) - ge_b, g.VX[c]));
      g.pY[c] = static_cast<uint8_t>(best_of<T>((g.VM[l] - go_a) - ge_a, (g.VX[l] - go_a) - ge_a,
                                               g.VY[l] - ge_a, g.VY[c]));
      if (local) {
        T top;
        const int k = best_of(g.VM[c], g.VX[c], g.VY[c], top);
        if (top > best) {
          best = top;
          g.end = GridCell{i, j};
          g.state = k;
        }
      }
    }
  }
  if (local) {
    g.score = static_cast<double>(best);
  } else {
    g.end = GridCell{m, n};
    T top;
    g.state = best_of(g.VM[g.at(m, n)], g.VX[g.at(m, n)], g.VY[g.at(m, n)], top);
    g.score = static_cast<double>(top);
  }
  return g;
}

template <class V>
void store_row_major(const std::vector<typename V::value_type>& src, V& dst) {
  dst.assign(src.begin(), src.end());
}

// The same table in the striped layout; spare positions hold a poison value that no
// reader may see.
template <class V>
void store_striped(const std::vector<typename V::value_type>& src, int m, int n, int lanes, int seg_len,
                   typename V::value_type poison, V& dst) {
  dst.assign(static_cast<std::size_t>(m + 1) * lanes * (seg_len + 1), poison);
  for (int i = 0; i <= m; ++i)
    for (int j = 0; j <= n; ++j)
      dst[static_cast<std::size_t>(striped_index(seg_len, lanes, i, j))] =
          src[static_cast<std::size_t>(i) * (n + 1) + j];
}

enum class Source { Scores, Pointers, StripedScores, StripedPointers, OpPath };
const char* source_name(Source s) {
  switch (s) {
    case Source::Scores: return "scores";
    case Source::Pointers: return "pointers";
    case Source::StripedScores: return "striped scores";
    case Source::StripedPointers: return "striped pointers";
    case Source::OpPath: return "op path";
  }
  return "?";
}

// Puts the Gotoh result into an engine and buffer as a fill of the given source would
// leave it; the tables of the other sources are left empty, so reading them would fault.
template <class E>
void load_source(E& e, DpBufferT<typename E::value_type>& buf, const Gotoh<typename E::value_type>& g,
                 Source src, GridCell path_start, const std::vector<uint8_t>& ops) {
  using T = typename E::value_type;
  buf.release();
  e.viterbi_score = g.score;
  e.end_cell = g.end;
  e.end_state = static_cast<DpState>(g.state);
  e.set_path_source(PathSource::Scores);
  e.seg_len = 0;
  e.lanes = 1;
  e.op_path.clear();
  e.path_start = GridCell{0, 0};
  const int lanes = static_cast<int>(16 / sizeof(T));
  const int seg_len = (g.n + lanes - 1) / lanes;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  switch (src) {
    case Source::Scores:
      store_row_major(g.VM, buf.VM);
      store_row_major(g.VX, buf.VX);
      store_row_major(g.VY, buf.VY);
      break;
    case Source::Pointers:
      store_row_major(g.pM, buf.ptr_M);
      store_row_major(g.pX, buf.ptr_X);
      store_row_major(g.pY, buf.ptr_Y);
      e.set_path_source(PathSource::Pointers);
      break;
    case Source::StripedScores:
    case Source::StripedPointers:
      e.set_path_source(src == Source::StripedScores ? PathSource::StripedScores
                                                     : PathSource::StripedPointers);
      e.seg_len = seg_len;
      e.lanes = lanes;
      if (src == Source::StripedScores) {
        store_striped(g.VM, g.m, g.n, lanes, seg_len, nan, buf.VM);
        store_striped(g.VX, g.m, g.n, lanes, seg_len, nan, buf.VX);
        store_striped(g.VY, g.m, g.n, lanes, seg_len, nan, buf.VY);
      } else {
        store_striped<HugePageVector<uint8_t>>(g.pM, g.m, g.n, lanes, seg_len, 0xEE, buf.ptr_M);
        store_striped<HugePageVector<uint8_t>>(g.pX, g.m, g.n, lanes, seg_len, 0xEE, buf.ptr_X);
        store_striped<HugePageVector<uint8_t>>(g.pY, g.m, g.n, lanes, seg_len, 0xEE, buf.ptr_Y);
      }
      break;
    case Source::OpPath:
      e.set_path_source(PathSource::OpPath);
      e.op_path = ops;
      e.path_start = path_start;
      break;
  }
}

// All five sources of one affine problem: each read is checked on its own, and all of
// them, the op path of the same path included, must agree exactly.
template <class T, DpModel Mo>
void check_affine_sources(const Problem& p, const std::string& what) {
  const bool local = Mo == DpModel::SwAffine;
  const Gotoh<T> g = gotoh<T>(p, local);
  auto e = make_engine<FullDpEngineT<T, Mo>>(0);
  bind(e, p);
  DpBufferT<T> buf;
  load_source(e, buf, g, Source::Scores, {}, {});
  const Read base = read_all(e, buf);
  const GridCell start = check_read(p, Mo, base, g.score, g.end, what + " scores");
  const std::vector<uint8_t> ops = op_path_of(base.ra, base.rb);
  for (Source src : {Source::Pointers, Source::StripedScores, Source::StripedPointers, Source::OpPath}) {
    load_source(e, buf, g, src, start, ops);
    const Read r = read_all(e, buf);
    const std::string w = what + " " + source_name(src);
    check_read(p, Mo, r, g.score, g.end, w);
    expect_same_read(r, base, w);
  }
  // The score leg on its own ignores the recorded path and the direction bytes: row-major
  // score tables under a source that names either.
  for (PathSource claimed : {PathSource::Pointers, PathSource::OpPath}) {
    load_source(e, buf, g, Source::Scores, start, ops);
    e.set_path_source(claimed);
    e.op_path = ops;
    e.path_start = start;
    EXPECT_EQ(traceback_guide_scores(e, buf), base.guide) << what;
  }
}

template <class T, DpModel Mo>
void random_affine_sources(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(0, 11);
  for (int t = 0; t < 150; ++t) {
    const int m = t < 4 ? t / 2 : len(rng);  // (0,0), (0,n), (1,..) first
    const int n = t < 4 ? (t % 2) * 3 : len(rng);
    const Problem p = random_int_problem(rng, m, n);
    check_affine_sources<T, Mo>(p, "case " + std::to_string(t) + " a=" + p.a_text + " b=" + p.b_text);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace

VIREON_FLOAT_DOUBLE_SUITE(PathReadersTyped);
TYPED_TEST(PathReadersTyped, AffineSourcesGlobal) {
  random_affine_sources<TypeParam, DpModel::NwAffine>(vireon_test::seed_for<TypeParam>(101, 102));
}
TYPED_TEST(PathReadersTyped, AffineSourcesLocal) {
  random_affine_sources<TypeParam, DpModel::SwAffine>(vireon_test::seed_for<TypeParam>(103, 104));
}

// ---------------------------------------------------------------------------------------
// Linear models: the real fills, full and banded; the same path as a recorded op path.

namespace {

template <class E>
void check_linear_engine(E& e, const Problem& p, const std::string& what) {
  using T = typename E::value_type;
  DpBufferT<T> buf;
  e.compute_viterbi(buf);
  const double score = e.score();
  ASSERT_TRUE(std::isfinite(score)) << what;
  const GridCell end = E::model == DpModel::NwLinear ? GridCell{e.m, e.n} : e.end_cell;
  const Read base = read_all(e, buf);
  const GridCell start = check_read(p, E::model, base, score, end, what);
  // The same path recorded: gradient, strings and guide agree.
  e.set_path_source(PathSource::OpPath);
  e.op_path = op_path_of(base.ra, base.rb);
  e.path_start = start;
  DpBufferT<T> empty;
  const Read rec = read_all(e, empty);
  check_read(p, E::model, rec, score, end, what + " op path");
  expect_same_read(rec, base, what + " op path");
}

template <class T, DpModel Mo>
void random_linear(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(0, 12);
  std::uniform_int_distribution<int> bwd(0, 4);
  for (int t = 0; t < 120; ++t) {
    const int m = t < 4 ? t / 2 : len(rng);
    const int n = t < 4 ? (t % 2) * 3 : len(rng);
    const Problem p = random_int_problem(rng, m, n);
    const std::string what = "case " + std::to_string(t) + " a=" + p.a_text + " b=" + p.b_text;
    auto full = make_engine<FullDpEngineT<T, Mo>>(1);
    bind(full, p);
    check_linear_engine(full, p, what + " full");
    auto banded = make_engine<BandedDpEngineT<T, Mo>>(0);
    const int bw = bwd(rng);
    std::vector<int32_t> guide;
    // With m = 0 the diagonal guide is [0], whose band does not reach (0, n).
    if (t % 2 || m == 0) guide = random_guide(rng, m, n);
    bind(banded, p, bw, guide);
    check_linear_engine(banded, p, what + " banded bw=" + std::to_string(bw));
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace

TYPED_TEST(PathReadersTyped, LinearGlobal) {
  random_linear<TypeParam, DpModel::NwLinear>(vireon_test::seed_for<TypeParam>(201, 202));
}
TYPED_TEST(PathReadersTyped, LinearLocal) {
  random_linear<TypeParam, DpModel::SwLinear>(vireon_test::seed_for<TypeParam>(203, 204));
}

// ---------------------------------------------------------------------------------------
// Affine models through the real fills: scalar and vector, scores and pointers, full and
// banded, and the linear-memory traceback's recorded path.

namespace {

template <class E>
Read fill_and_read(E& e, DpBufferT<typename E::value_type>& buf) {
  e.compute_viterbi(buf);
  return read_all(e, buf);
}

template <class T, DpModel Mo>
void random_affine_fills(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(0, 13);
  std::uniform_int_distribution<int> bwd(0, 4);
  for (int t = 0; t < 100; ++t) {
    const int m = t < 4 ? t / 2 : len(rng);
    const int n = t < 4 ? (t % 2) * 3 : len(rng);
    const Problem p = random_int_problem(rng, m, n);
    const std::string what = "case " + std::to_string(t) + " a=" + p.a_text + " b=" + p.b_text;
    const Gotoh<T> ref = gotoh<T>(p, Mo == DpModel::SwAffine);
    // Full tables: every fill must give the reference score and one and the same path
    // (integer problems have no rounding case in which the vector pointers differ).
    Read first;
    bool have_first = false;
    for (int tb : {0, 1}) {
      for (int kernel : {-1, -2}) {
        auto e = make_engine<FullDpEngineT<T, Mo>>(tb, kernel);
        bind(e, p);
        DpBufferT<T> buf;
        const Read r = fill_and_read(e, buf);
        const std::string w = what + " traceback=" + std::to_string(tb) + " kernel=" +
                              std::to_string(kernel) + (e.striped() ? " striped" : "") +
                              (e.has_pointers() ? " pointers" : "");
        EXPECT_EQ(e.score(), ref.score) << w;
        EXPECT_EQ(e.end_cell, ref.end) << w;
        check_read(p, Mo, r, ref.score, ref.end, w);
        if (have_first) {
          expect_same_read(r, first, w);
        } else {
          first = r;
          have_first = true;
        }
      }
    }
    // The linear-memory traceback, forced to split: a valid optimal path, and its guide
    // the one of its own strings.
    if (m >= 2) {
      auto h = make_engine<FullDpEngineT<T, Mo>>(2 + t % 2, t % 3 == 0 ? -1 : -2);
      h.hb_cutoff = 1;
      bind(h, p);
      DpBufferT<T> buf;
      const Read r = fill_and_read(h, buf);
      EXPECT_TRUE(h.has_op_path()) << what;
      check_read(p, Mo, r, ref.score, h.end_cell, what + " hirschberg");
    }
    // Banded: scores tables only; the path stays in the band.
    auto b = make_engine<BandedDpEngineT<T, Mo>>(1, t % 2 ? -1 : -2);
    const int bw = bwd(rng);
    std::vector<int32_t> guide;
    if (t % 2 || m == 0) guide = random_guide(rng, m, n);
    bind(b, p, bw, guide);
    DpBufferT<T> buf;
    const Read r = fill_and_read(b, buf);
    ASSERT_TRUE(std::isfinite(b.score())) << what;
    check_read(p, Mo, r, b.score(), b.end_cell, what + " banded");
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace

TYPED_TEST(PathReadersTyped, AffineFillsGlobal) {
  random_affine_fills<TypeParam, DpModel::NwAffine>(vireon_test::seed_for<TypeParam>(301, 302));
}
TYPED_TEST(PathReadersTyped, AffineFillsLocal) {
  random_affine_fills<TypeParam, DpModel::SwAffine>(vireon_test::seed_for<TypeParam>(303, 304));
}

// ---------------------------------------------------------------------------------------
// Fixed paths: the guide conventions, borders, local starts, ties and gap runs.

namespace {

struct Leg {
  std::string name;
  bool op_path;  // handed over as a recorded op path
  Read read;
  double score;
};

// Every way the engines of one model and type can give the path of a problem: the fills
// (scalar and the build's kernels, scores and pointers, full and a band covering the
// whole table) and the same path handed over as a recorded op path.
template <class T, DpModel Mo>
std::vector<Leg> legs_of(const Problem& p) {
  std::vector<Leg> out;
  const int m = static_cast<int>(p.a.size()), n = static_cast<int>(p.b.size());
  std::vector<std::pair<int, int>> modes{{1, -1}};
  if (is_affine_model(Mo)) modes = {{0, -1}, {1, -1}, {0, -2}, {1, -2}};
  GridCell end{m, n};
  for (auto [tb, kernel] : modes) {
    auto e = make_engine<FullDpEngineT<T, Mo>>(tb, kernel);
    bind(e, p);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    if (Mo != DpModel::NwLinear) end = e.end_cell;
    out.push_back({"full traceback=" + std::to_string(tb) + " kernel=" + std::to_string(kernel), false,
                   read_all(e, buf), e.score()});
  }
  {
    auto e = make_engine<BandedDpEngineT<T, Mo>>(0);
    bind(e, p, m + n + 1);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    out.push_back({"banded", false, read_all(e, buf), e.score()});
  }
  auto e = make_engine<FullDpEngineT<T, Mo>>(0);
  bind(e, p);
  const Read& first = out.front().read;
  e.set_path_source(PathSource::OpPath);
  e.op_path = op_path_of(first.ra, first.rb);
  e.path_start = GridCell{end.row - static_cast<int>(ungapped(first.ra).size()),
                          end.col - static_cast<int>(ungapped(first.rb).size())};
  e.end_cell = end;
  DpBufferT<T> none;
  out.push_back({"op path", true, read_all(e, none), out.front().score});
  return out;
}

// Runs f(legs, model) for every model of the list at both element types.
template <class F>
void for_models(std::initializer_list<DpModel> models, const Problem& p, F&& f) {
  for (DpModel mo : models) {
    switch (mo) {
      case DpModel::NwLinear: f(legs_of<float, DpModel::NwLinear>(p), mo); f(legs_of<double, DpModel::NwLinear>(p), mo); break;
      case DpModel::SwLinear: f(legs_of<float, DpModel::SwLinear>(p), mo); f(legs_of<double, DpModel::SwLinear>(p), mo); break;
      case DpModel::NwAffine: f(legs_of<float, DpModel::NwAffine>(p), mo); f(legs_of<double, DpModel::NwAffine>(p), mo); break;
      case DpModel::SwAffine: f(legs_of<float, DpModel::SwAffine>(p), mo); f(legs_of<double, DpModel::SwAffine>(p), mo); break;
    }
  }
}

constexpr auto kGlobal = {DpModel::NwLinear, DpModel::NwAffine};
constexpr auto kLocal = {DpModel::SwLinear, DpModel::SwAffine};
constexpr auto kAll = {DpModel::NwLinear, DpModel::SwLinear, DpModel::NwAffine, DpModel::SwAffine};

std::string model_name(DpModel mo) {
  static const char* names[] = {"NwLinear", "SwLinear", "NwAffine", "SwAffine"};
  return names[static_cast<int>(mo)];
}

}  // namespace

TEST(PathReaders, GuideOfDiagonalHorizontalDiagonal) {
  // a1 over b1, a gap over b2, a2 over b3.
  const Problem p = make_problem("ACGT", "AC", "AGC", match_mismatch(4, 2, -5), 1, 1, 1, 1);
  for_models(kGlobal, p, [&](const std::vector<Leg>& legs, DpModel mo) {
    for (const Leg& l : legs) {
      const std::string w = model_name(mo) + " " + l.name;
      EXPECT_EQ(l.read.ra, "A-C") << w;
      EXPECT_EQ(l.read.rb, "AGC") << w;
      EXPECT_EQ(l.read.guide, (std::vector<int32_t>{0, 1, 3})) << w;  // row 1 entered at column 1
    }
  });
  EXPECT_EQ(guide_j_from_aligned("A-C", "AGC"), (std::vector<int32_t>{0, 1, 3}));
}

TEST(PathReaders, GuideOfPathStartingAlongRowZero) {
  // (0, 0) -> (0, 1) horizontally, then diagonally to (1, 2).
  const Problem p = make_problem("ACGT", "A", "GA", match_mismatch(4, 2, -5), 1, 1, 1, 1);
  for_models(kGlobal, p, [&](const std::vector<Leg>& legs, DpModel mo) {
    for (const Leg& l : legs) {
      const std::string w = model_name(mo) + " " + l.name;
      EXPECT_EQ(l.read.ra, "-A") << w;
      EXPECT_EQ(l.read.guide, (std::vector<int32_t>{0, 2})) << w;  // the path enters row 0 at 0
    }
  });
}

TEST(PathReaders, GuideOfPathEndingAlongRowM) {
  const Problem p = make_problem("ACGT", "A", "AGG", match_mismatch(4, 2, -5), 1, 1, 1, 1);
  for_models(kGlobal, p, [&](const std::vector<Leg>& legs, DpModel mo) {
    for (const Leg& l : legs) {
      EXPECT_EQ(l.read.ra, "A--") << model_name(mo) + " " + l.name;
      // Row m is entered at column 1; the horizontal run to n leaves no entry.
      EXPECT_EQ(l.read.guide, (std::vector<int32_t>{0, 1})) << model_name(mo) + " " + l.name;
    }
  });
  EXPECT_EQ(guide_j_from_aligned("A--", "AGG"), (std::vector<int32_t>{0, 1}));
}

TEST(PathReaders, LocalAlignmentInsideLongerSequences) {
  // Only G pairs score; the alignment is a[4..6] over b[6..8] (1-based), start cell (3, 5).
  std::vector<double> mat(16, -3);
  mat[2 * 4 + 2] = 3;
  const Problem p = make_problem("ACGT", "AAAGGGAA", "CCCCCGGGCC", mat, 1, 1, 1, 1);
  for_models(kLocal, p, [&](const std::vector<Leg>& legs, DpModel mo) {
    for (const Leg& l : legs) {
      const std::string w = model_name(mo) + " " + l.name;
      EXPECT_EQ(l.score, 9) << w;
      EXPECT_EQ(l.read.ra, "GGG") << w;
      EXPECT_EQ(l.read.rb, "GGG") << w;
      // Rows 1-2 interpolated towards the start row's entry, row 7 towards (8, 10).
      EXPECT_EQ(l.read.guide, (std::vector<int32_t>{0, 1, 3, 5, 6, 7, 8, 9, 10})) << w;
      EXPECT_EQ(l.read.grad.matrix[2 * 4 + 2], 3) << w;
    }
  });
}

TEST(PathReaders, LocalEndOnLastRow) {
  // The best cell lies on row m: every leg gives the column where the path enters it.
  const Problem p = make_problem("ACGT", "ACG", "TCGTT", match_mismatch(4, 2, -5), 1, 1, 1, 1);
  for_models(kLocal, p, [&](const std::vector<Leg>& legs, DpModel mo) {
    for (const Leg& l : legs) {
      EXPECT_EQ(l.read.ra, "CG") << model_name(mo) + " " + l.name;
      EXPECT_EQ(l.read.guide, (std::vector<int32_t>{0, 1, 2, 3})) << model_name(mo) + " " + l.name;
    }
  });
}

TEST(PathReaders, LocalWithoutPositiveCell) {
  const Problem p = make_problem("ACGT", "AAA", "CCCCC", match_mismatch(4, 2, -1), 1, 1, 1, 1);
  for_models(kLocal, p, [&](const std::vector<Leg>& legs, DpModel mo) {
    for (const Leg& l : legs) {
      const std::string w = model_name(mo) + " " + l.name;
      EXPECT_EQ(l.score, 0) << w;
      EXPECT_EQ(l.read.ra, "") << w;
      EXPECT_EQ(l.read.rb, "") << w;
      EXPECT_EQ(paired(l.read.grad, p.params), 0) << w;
      EXPECT_EQ(l.read.grad.matrix, std::vector<double>(16, 0.0)) << w;
      EXPECT_EQ(l.read.guide, (std::vector<int32_t>{0, 1, 3, 5})) << w;  // n * i / m, truncated
    }
  });
}

TEST(PathReaders, EmptySequences) {
  const auto mat = match_mismatch(4, 2, -5);
  // m = n = 0: nothing at all.
  for_models(kAll, make_problem("ACGT", "", "", mat, 2, 1, 3, 1), [&](const std::vector<Leg>& legs, DpModel mo) {
    for (const Leg& l : legs) {
      EXPECT_EQ(l.read.ra, "") << model_name(mo);
      EXPECT_EQ(paired(l.read.grad, l.read.grad), 0) << model_name(mo);
      EXPECT_EQ(l.read.guide, (std::vector<int32_t>{0})) << model_name(mo);
    }
  });
  // n = 0: one vertical run; every guide entry 0.
  const Problem down = make_problem("ACGT", "ACGT", "", mat, 2, 1, 3, 1);
  for_models(kGlobal, down, [&](const std::vector<Leg>& legs, DpModel mo) {
    for (const Leg& l : legs) {
      const std::string w = model_name(mo) + " " + l.name;
      EXPECT_EQ(l.read.ra, "ACGT") << w;
      EXPECT_EQ(l.read.rb, "----") << w;
      EXPECT_EQ(l.read.grad.gap_extend_b, -4) << w;
      EXPECT_EQ(l.read.grad.gap_open_b, mo == DpModel::NwAffine ? -1 : 0) << w;
      EXPECT_EQ(l.read.grad.gap_extend_a, 0) << w;
      EXPECT_EQ(l.read.guide, (std::vector<int32_t>(5, 0))) << w;
    }
  });
  // m = 0: one entry, 0 for every model (the global path enters row 0 at (0, 0)).
  const Problem across = make_problem("ACGT", "", "ACG", mat, 2, 1, 3, 1);
  for_models(kAll, across, [&](const std::vector<Leg>& legs, DpModel mo) {
    const bool local = mo == DpModel::SwLinear || mo == DpModel::SwAffine;
    for (const Leg& l : legs) {
      if (local && l.op_path) continue;  // a recorded local path never has m = 0
      const std::string w = model_name(mo) + " " + l.name;
      EXPECT_EQ(l.read.rb, local ? "" : "ACG") << w;
      EXPECT_EQ(l.read.grad.gap_extend_a, local ? 0 : -3) << w;
      EXPECT_EQ(l.read.grad.gap_open_a, mo == DpModel::NwAffine ? -1 : 0) << w;
      EXPECT_EQ(l.read.guide, (std::vector<int32_t>{0})) << w;
    }
  });
}

TEST(PathReaders, VerticalRunThenHorizontalRunOpensTwice) {
  // G over G, then A against a gap and a gap against C (a mismatch costs far more than
  // two openings); the two runs meet without a diagonal step between them.
  std::vector<double> mat = match_mismatch(4, 2, -100);
  const Problem p = make_problem("ACGT", "GA", "GC", mat, 3, 1, 2, 1);
  for_models({DpModel::NwAffine}, p, [&](const std::vector<Leg>& legs, DpModel) {
    for (const Leg& l : legs) {
      EXPECT_EQ(l.score, 2 - 3 - 4) << l.name;
      EXPECT_EQ(l.read.grad.gap_open_a, -1) << l.name;
      EXPECT_EQ(l.read.grad.gap_open_b, -1) << l.name;
      EXPECT_EQ(l.read.grad.gap_extend_a, -1) << l.name;
      EXPECT_EQ(l.read.grad.gap_extend_b, -1) << l.name;
    }
  });
  // The same as a recorded path in both orders, and a longer run in the middle.
  auto e = make_engine<FullDpEngineT<double, DpModel::NwAffine>>(0);
  const Problem q = make_problem("ACGT", "GAAG", "GCG", mat, 3, 1, 2, 1);
  bind(e, q);
  e.set_path_source(PathSource::OpPath);
  DpBufferT<double> none;
  for (const auto& ops : {std::vector<uint8_t>{M, X, X, Y, M}, std::vector<uint8_t>{M, Y, X, X, M}}) {
    e.op_path = ops;
    AlignParams g = AlignParams::zero_like(q.params);
    hard_grad(e, none, g);
    EXPECT_EQ(g.gap_open_b, -1);
    EXPECT_EQ(g.gap_extend_b, -2);
    EXPECT_EQ(g.gap_open_a, -1);
    EXPECT_EQ(g.gap_extend_a, -1);
    EXPECT_EQ(g.matrix[2 * 4 + 2], 2);
  }
  // Two vertical runs separated by a diagonal step open twice.
  const Problem r = make_problem("ACGT", "GAGAG", "GGCG", mat, 3, 1, 2, 1);
  bind(e, r);
  e.set_path_source(PathSource::OpPath);
  e.op_path = {M, X, M, X, Y, M};
  AlignParams g = AlignParams::zero_like(r.params);
  hard_grad(e, none, g);
  EXPECT_EQ(g.gap_open_b, -2);
  EXPECT_EQ(g.gap_open_a, -1);
}

TEST(PathReaders, LinearTieOrder) {
  // Diagonal, vertical and horizontal all reach H[1][1] = -2: the diagonal wins.
  const Problem all_tie = make_problem("ACGT", "A", "C", match_mismatch(4, 2, -2), 0, 1, 0, 1);
  for_models({DpModel::NwLinear}, all_tie, [&](const std::vector<Leg>& legs, DpModel) {
    EXPECT_EQ(legs.front().read.ra, "A");
    EXPECT_EQ(legs.front().read.rb, "C");
  });
  // Vertical and horizontal tie, diagonal worse: the last step is vertical.
  const Problem gap_tie = make_problem("ACGT", "A", "C", match_mismatch(4, 2, -5), 0, 1, 0, 1);
  for_models({DpModel::NwLinear}, gap_tie, [&](const std::vector<Leg>& legs, DpModel) {
    EXPECT_EQ(legs.front().read.ra, "-A");
    EXPECT_EQ(legs.front().read.rb, "C-");
  });
}

TEST(PathReaders, BandedGuideFarFromColumnZero) {
  // A guide that starts at column 6 presets only the end of row 0, while the global path
  // runs along all of it: the openings must still be counted once.
  const Problem p = make_problem("ACGT", "A", "CCCCCCA", match_mismatch(4, 5, -5), 2, 1, 2, 1);
  auto full = make_engine<FullDpEngineT<float, DpModel::NwAffine>>(0);
  bind(full, p);
  DpBufferT<float> fbuf;
  const Read expected = fill_and_read(full, fbuf);
  EXPECT_EQ(full.score(), 5 - 2 - 6);
  auto band = make_engine<BandedDpEngineT<float, DpModel::NwAffine>>(0);
  bind(band, p, 0, {6, 7});
  DpBufferT<float> bbuf;
  // Leftovers of an earlier problem where the band's presets do not reach.
  bbuf.VM.assign(64, 100.0f);
  bbuf.VX.assign(64, 100.0f);
  bbuf.VY.assign(64, 100.0f);
  const Read r = fill_and_read(band, bbuf);
  EXPECT_EQ(band.score(), full.score());
  expect_same_read(r, expected, "banded");
  EXPECT_EQ(r.grad.gap_open_a, -1);
}

TEST(PathReaders, GradientAccumulatesAndChecksAlphabet) {
  const Problem p = make_problem("ACGT", "ACGTA", "AGTTA", match_mismatch(4, 2, -1), 2, 1, 2, 1);
  auto e = make_engine<FullDpEngineT<double, DpModel::NwAffine>>(1);
  bind(e, p);
  DpBufferT<double> buf;
  e.compute_viterbi(buf);
  AlignParams once = AlignParams::zero_like(p.params);
  hard_grad(e, buf, once);
  AlignParams twice = AlignParams::zero_like(p.params);
  hard_grad(e, buf, twice);
  hard_grad(e, buf, twice);
  once *= 2.0;
  expect_same_grad(twice, once, "accumulated");
  // Another alphabet: rejected, nothing touched.
  const Problem other = make_problem("ACGU", "A", "A", match_mismatch(4, 1, 0), 1, 1, 1, 1);
  AlignParams wrong = AlignParams::zero_like(other.params);
  wrong.gap_open_a = 7;
  auto message_of = [&](AlignParams& g) -> std::string {
    try {
      hard_grad(e, buf, g);
    } catch (const std::invalid_argument& ex) {
      return ex.what();
    }
    return "";
  };
  EXPECT_EQ(message_of(wrong), "vireon: gradient alphabet \"ACGU\" does not match params alphabet \"ACGT\"");
  EXPECT_EQ(wrong.gap_open_a, 7);
  EXPECT_EQ(wrong.matrix, std::vector<double>(16, 0.0));
  // The symbols appear as they are, quotes and backslashes included.
  const Problem odd = make_problem("A\"\\", "A", "A", match_mismatch(3, 1, 0), 1, 1, 1, 1);
  AlignParams odd_grad = AlignParams::zero_like(odd.params);
  EXPECT_EQ(message_of(odd_grad),
            "vireon: gradient alphabet \"A\"\\\" does not match params alphabet \"ACGT\"");
}

// A band that cuts every route to (m, n) leaves the global score at -inf. There is no path
// then: the readers report none, whatever an earlier problem left in the cells the band
// never wrote.
template <class E>
void check_no_path() {
  using T = typename E::value_type;
  const Problem p = make_problem("ACGT", "ACGT", "ACGTAAAA", match_mismatch(4, 2, -1), 1, 1, 1, 1);
  std::vector<Read> reads;
  for (T leftover : {T(0), T(1e30), T(-5)}) {
    auto e = make_engine<E>(0);
    // Half-width 0: row 1 holds only column 8, rows 2 and 3 nothing, so row 4 reads only
    // presets.
    bind(e, p, 0, {0, 8, 0, 0, 0});
    DpBufferT<T> buf;
    for (auto* t : {&buf.H, &buf.VM, &buf.VX, &buf.VY}) t->assign(64, leftover);
    e.compute_viterbi(buf);
    ASSERT_EQ(e.score(), -std::numeric_limits<double>::infinity());
    const Read r = read_all(e, buf);
    EXPECT_EQ(r.ra, "");
    EXPECT_EQ(r.rb, "");
    expect_same_grad(r.grad, AlignParams::zero_like(p.params), "no path");
    EXPECT_EQ(r.guide, (std::vector<int32_t>{0, 2, 4, 6, 8}));  // from (0, 0) straight to (m, n)
    if constexpr (is_affine(E::model)) EXPECT_EQ(traceback_guide_scores(e, buf), r.guide);
  }
}

TEST(PathReaders, NoPathThroughTheBand) {
  check_no_path<BandedDpEngineT<float, DpModel::NwLinear>>();
  check_no_path<BandedDpEngineT<double, DpModel::NwLinear>>();
  check_no_path<BandedDpEngineT<float, DpModel::NwAffine>>();
  check_no_path<BandedDpEngineT<double, DpModel::NwAffine>>();
}

TEST(PathReaders, StringsAppendAfterExistingText) {
  const Problem p = make_problem("ACGT", "AC", "AGC", match_mismatch(4, 2, -5), 1, 1, 1, 1);
  auto e = make_engine<FullDpEngineT<float, DpModel::NwAffine>>(0);
  bind(e, p);
  DpBufferT<float> buf;
  e.compute_viterbi(buf);
  std::string ra = "x:", rb = "y:";
  traceback_strings(e, buf, ra, rb);
  EXPECT_EQ(ra, "x:A-C");
  EXPECT_EQ(rb, "y:AGC");
}

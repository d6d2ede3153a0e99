#pragma once
// The record every one of the sixteen engines shares (global/local x linear/affine x
// full/banded x float/double), problem binding, the state flags and the checks that turn
// an out-of-order call into an exception instead of a read of stale tables.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

#include "engines/band_layout.hpp"
#include "engines/guide.hpp"
#include "kernels/isa.hpp"
#include "model/dp_buffer.hpp"
#include "model/dp_rules.hpp"
#include "model/options.hpp"
#include "model/params.hpp"

namespace vireon {

enum class DpModel : int32_t { NwLinear = 0, SwLinear = 1, NwAffine = 2, SwAffine = 3 };

constexpr bool is_affine(DpModel m) { return m == DpModel::NwAffine || m == DpModel::SwAffine; }
constexpr bool is_local(DpModel m) { return m == DpModel::SwLinear || m == DpModel::SwAffine; }

// The traceback "auto" stands for in a full engine: the global affine model traces long
// pairs in linear memory (prefix-max carry in float, exact carry in double); every other
// model keeps direction pointers.
template <class T, DpModel Mo>
constexpr TracebackMode auto_full_traceback() {
  if constexpr (Mo == DpModel::NwAffine)
    return std::is_same_v<T, float> ? TracebackMode::HirschbergPmax : TracebackMode::Hirschberg;
  else
    return TracebackMode::Pointers;
}

// What the last Viterbi fill left to read its path from: the recorded op path (linear-memory
// traceback), direction bytes, or the score tables alone; bytes and scores in the row-major
// or the striped layout (seg_len and lanes). One value, so that no reader can see a
// combination no fill leaves.
enum class PathSource : uint8_t { Scores = 0, StripedScores, Pointers, StripedPointers, OpPath };

constexpr PathSource table_source(bool pointers, bool striped) noexcept {
  if (pointers) return striped ? PathSource::StripedPointers : PathSource::Pointers;
  return striped ? PathSource::StripedScores : PathSource::Scores;
}

struct GridCell {
  int32_t row = 0;
  int32_t col = 0;
  friend bool operator==(const GridCell&, const GridCell&) = default;
};

// Plain fields, copied member by member; EngineBaseT adds the copy rules on top.
//
// The engine keeps its own copy of every parameter value it reads (bound_params): params,
// params_matrix and fill_matrix point into the engine itself, never into the caller's
// AlignParams. So the caller may change or free its parameters after binding (a pair
// whose parameters were swapped, then freed, still re-derives the path of its last
// alignment), and fills, walks and gradients all see one and the same snapshot.
template <class T>
struct EngineRecordT {
  const uint8_t* a_codes = nullptr;
  std::size_t a_len = 0;
  const uint8_t* b_codes = nullptr;
  std::size_t b_len = 0;
  const AlignParams* params = nullptr;  // &bound_params once bound
  const double* params_matrix = nullptr;
  const T* fill_matrix = nullptr;
  std::vector<T> matrix_copy;
  AlignParams bound_params;
  int32_t n_symbols = 0;
  int32_t bandwidth = 0;
  int32_t m = 0;
  int32_t n = 0;
  int64_t stride = 0;
  int64_t n_cells = 0;
  std::vector<int32_t> guide_j;
  PathSource path_source = PathSource::Scores;  // set by set_path_source only
  std::vector<uint8_t> op_path;
  GridCell path_start;
  int32_t hb_cutoff = 512;
  TracebackMode traceback = TracebackMode::Scores;  // never Auto: resolved before the engine is built
  int32_t seg_len = 0;
  int32_t lanes = 1;
  IsaLevel kernel = kIsaAuto;
  uint8_t problem_set = 0;
  uint8_t buf_allocated = 0;
  uint8_t viterbi_kept = 0;
  uint8_t fb_kept = 0;
  uint8_t viterbi_done = 0;
  uint8_t fb_done = 0;
  uint8_t last_was_fb = 0;
  double viterbi_score = 0.0;
  double log_z_value = 0.0;
  GridCell end_cell;
  DpState end_state = M;
  DpBufferT<T> own_buffer;

  void set_path_source(PathSource s) noexcept { path_source = s; }
  bool has_op_path() const noexcept { return path_source == PathSource::OpPath; }
  bool has_pointers() const noexcept {
    return path_source == PathSource::Pointers || path_source == PathSource::StripedPointers;
  }
  // The tables (direction bytes or scores) are striped.
  bool striped() const noexcept {
    return path_source == PathSource::StripedScores || path_source == PathSource::StripedPointers;
  }
};

template <class T>
struct EngineBaseT : EngineRecordT<T> {
  using value_type = T;
  using Rec = EngineRecordT<T>;

  EngineBaseT() = default;
  // Copies and moves refer to their own parameter copies, never into the source.
  EngineBaseT(const EngineBaseT& o) : Rec(o) { repoint_params(o); }
  EngineBaseT(EngineBaseT&& o) noexcept : Rec(std::move(o)) { repoint_params(o); }
  EngineBaseT& operator=(const EngineBaseT& o) {
    if (this != &o) {
      Rec::operator=(o);
      repoint_params(o);
    }
    return *this;
  }
  EngineBaseT& operator=(EngineBaseT&& o) noexcept {
    if (this != &o) {
      Rec::operator=(std::move(o));
      repoint_params(o);
    }
    return *this;
  }

  // s(i, j) for 1 <= i <= m, 1 <= j <= n, in the Viterbi element type.
  T subst(int32_t i, int32_t j) const {
    return this->fill_matrix[static_cast<std::size_t>(this->n_symbols) * this->a_codes[i - 1] +
                             this->b_codes[j - 1]];
  }
  // The same score in double, from the parameters (soft passes at both element types).
  double subst_d(int32_t i, int32_t j) const {
    return this->params_matrix[static_cast<std::size_t>(this->n_symbols) * this->a_codes[i - 1] +
                               this->b_codes[j - 1]];
  }
  int64_t cell(int32_t i, int32_t j) const { return static_cast<int64_t>(i) * this->stride + j; }

  void alloc_buf() { this->buf_allocated = 1; }

  void require_problem() const {
    if (!this->problem_set) throw std::logic_error("vireon: call set_problem() first");
  }
  void require_viterbi() const {
    require_problem();
    if (!this->viterbi_kept) throw std::logic_error("vireon: call compute_viterbi() first");
  }
  void require_fb() const {
    require_problem();
    if (!this->fb_kept) throw std::logic_error("vireon: call compute_forward_back() first");
  }

  double score() const {
    if (this->last_was_fb) return this->log_z_value;
    if (this->viterbi_done) return this->viterbi_score;
    throw std::logic_error("vireon: call compute_viterbi() or compute_forward_back() before score()");
  }
  double log_z() const {
    if (this->fb_done) return this->log_z_value;
    throw std::logic_error("vireon: call compute_forward_back() before log_z()");
  }

  double* check_grad_alphabet(AlignParams& grad) const {
    if (grad.alphabet != this->params->alphabet)
      throw std::invalid_argument("vireon: gradient alphabet \"" +
                                  printable_text(grad.alphabet->symbols) +
                                  "\" does not match params alphabet \"" +
                                  printable_text(this->params->alphabet->symbols) + "\"");
    return grad.matrix.data();
  }

  // Grows the six affine soft tables together (each by its own size) to the problem's
  // full tables, or to `cells` when given (the compact size of a band).
  void reserve_soft(DpBufferT<T>& buf, int64_t cells = -1) const {
    const auto c = static_cast<std::size_t>(cells < 0 ? this->n_cells : cells);
    grow_to(buf.FM, c); grow_to(buf.FX, c); grow_to(buf.FY, c);
    grow_to(buf.BM, c); grow_to(buf.BX, c); grow_to(buf.BY, c);
  }

  void release_buf() {
    this->own_buffer.release();
    this->problem_set = 0;
    clear_results();
  }

 protected:
  // Binds the problem. Nothing is changed when a check refuses; after the checks the
  // problem and result flags are cleared first and problem_set is raised only once every
  // view and copy describes the new problem, so a bad_alloc on the way leaves an unbound
  // engine (every later read refuses) instead of old flags over new sequences.
  void bind_common(std::span<const uint8_t> a, std::span<const uint8_t> b, const AlignParams& p,
                   int bw) {
    // Rows and columns are 32-bit; a longer sequence would be aligned as a truncated one.
    check_length(a.size(), "a");
    check_length(b.size(), "b");
    this->problem_set = 0;
    clear_results();
    const std::size_t nn = static_cast<std::size_t>(p.alphabet->size) * p.alphabet->size;
    if (&p != &this->bound_params) {
      this->bound_params.matrix.assign(p.matrix.begin(), p.matrix.end());
      this->bound_params.alphabet = p.alphabet;
      this->bound_params.gap_open_a = p.gap_open_a;
      this->bound_params.gap_extend_a = p.gap_extend_a;
      this->bound_params.gap_open_b = p.gap_open_b;
      this->bound_params.gap_extend_b = p.gap_extend_b;
    }
    if constexpr (std::is_same_v<T, float>) {
      this->matrix_copy.resize(nn);
      for (std::size_t k = 0; k < nn; ++k)
        this->matrix_copy[k] = static_cast<float>(this->bound_params.matrix[k]);
    }
    this->a_codes = a.data();
    this->a_len = a.size();
    this->b_codes = b.data();
    this->b_len = b.size();
    this->n_symbols = p.alphabet->size;
    repoint_params(*this);
    this->bandwidth = bw;
    this->m = static_cast<int32_t>(a.size());
    this->n = static_cast<int32_t>(b.size());
    this->stride = static_cast<int64_t>(this->n) + 1;
    this->n_cells = (static_cast<int64_t>(this->m) + 1) * (static_cast<int64_t>(this->n) + 1);
  }
  static void check_length(std::size_t len, const char* which) {
    constexpr std::size_t kMaxLen = 2147483646;  // 2^31 - 2: m + 1 still fits in int32
    if (len > kMaxLen)
      throw std::length_error("vireon: sequence " + std::string(which) + " has " + std::to_string(len) +
                              " symbols; at most 2147483646 are supported");
  }
  void mark_bound() noexcept {
    clear_results();
    this->problem_set = 1;
  }
  // The five result flags that binding a problem and releasing the tables both clear.
  // Public so that a caller whose sequence of engine steps failed half-way can make sure
  // nothing reads what the failed steps left behind.
 public:
  void clear_results() noexcept {
    this->viterbi_kept = 0;
    this->fb_kept = 0;
    this->viterbi_done = 0;
    this->fb_done = 0;
    this->last_was_fb = 0;
  }

 public:
  // Checks made before a fill touches anything: a bound problem, and alloc_buf() when
  // the buffer is the engine's own.
  void check_buffer(const DpBufferT<T>& buf) const {
    require_problem();
    if (&buf == &this->own_buffer && !this->buf_allocated)
      throw std::logic_error(
          "vireon: own DP buffer not allocated; call alloc_buf() before compute_viterbi() / "
          "compute_forward_back()");
  }

 private:
  // Points params, params_matrix and fill_matrix at this engine's own copies when o (the
  // source of a copy or move, or this engine while binding) is bound, else clears them.
  void repoint_params(const EngineBaseT& o) noexcept {
    if (o.params == nullptr && &o != this) {
      this->params = nullptr;
      this->params_matrix = nullptr;
      this->fill_matrix = nullptr;
      return;
    }
    this->params = &this->bound_params;
    this->params_matrix = this->bound_params.matrix.data();
    if constexpr (std::is_same_v<T, float>)
      this->fill_matrix = this->matrix_copy.data();
    else
      this->fill_matrix = this->bound_params.matrix.data();
  }
};

template <class T, DpModel Mo>
struct FullDpEngineT : EngineBaseT<T> {
  static constexpr DpModel model = Mo;
  static constexpr bool banded = false;

  void set_problem(std::span<const uint8_t> a, std::span<const uint8_t> b, const AlignParams& p,
                   int bw) {
    this->bind_common(a, b, p, bw);
    this->mark_bound();
  }

  // Defined in engines/engines.hpp, which includes the model bodies.
  void compute_viterbi(DpBufferT<T>& buf);
  void compute_forward_back(DpBufferT<T>& buf);
};

template <class T, DpModel Mo>
struct BandedDpEngineT : EngineBaseT<T> {
  static constexpr DpModel model = Mo;
  static constexpr bool banded = true;

  // The guide (m+1 entries within 0..n, or empty for the diagonal) and the half-width
  // (>= 0, n + half-width within 32 bits) are checked here, before anything changes, so
  // that no caller can hand the band walks a guide that reads outside the tables.
  void set_problem(std::span<const uint8_t> a, std::span<const uint8_t> b, const AlignParams& p,
                   int bw, std::vector<int32_t> guide) {
    validate_band_guide(guide, static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size()), bw);
    this->bind_common(a, b, p, bw);
    if (!guide.empty()) {
      this->guide_j = std::move(guide);
    } else {
      this->guide_j = diagonal_guide(this->m, this->n);
    }
    this->mark_bound();
  }

  static std::vector<int32_t> diagonal_guide(int32_t m, int32_t n) {
    if (m <= 0) return std::vector<int32_t>(1, 0);
    std::vector<int32_t> g(static_cast<std::size_t>(m) + 1);
    for (int32_t i = 0; i <= m; ++i)
      g[i] = static_cast<int32_t>(std::llround((static_cast<double>(n) * static_cast<double>(i)) /
                                               static_cast<double>(m)));
    return g;
  }

  void compute_viterbi(DpBufferT<T>& buf);
  void compute_forward_back(DpBufferT<T>& buf);

  // Where the banded tables keep each cell (engines/band.hpp builds it from the guide
  // and half-width at the start of every fill; the readers use the fill's).
  BandLayout layout;
  int64_t band_cell(int32_t i, int32_t j) const noexcept { return layout.index(i, j); }
};

template <class T, DpModel Mo>
struct EnginePairT {
  FullDpEngineT<T, Mo> full;
  BandedDpEngineT<T, Mo> banded;
};

template <class T>
using EngineVariantT = std::variant<EnginePairT<T, DpModel::NwLinear>, EnginePairT<T, DpModel::SwLinear>,
                                    EnginePairT<T, DpModel::NwAffine>, EnginePairT<T, DpModel::SwAffine>>;

// Model bodies, defined by engines/linear_viterbi.hpp, engines/affine_viterbi.hpp and
// engines/forward_backward.hpp. E is one of the sixteen engine types.
template <class E>
void viterbi_fill_linear(E& e, DpBufferT<typename E::value_type>& buf);
template <class E>
void viterbi_fill_affine(E& e, DpBufferT<typename E::value_type>& buf);
template <class E>
void forward_backward_fill(E& e, DpBufferT<typename E::value_type>& buf);

// Tracebacks an engine cannot run, refused before the fill touches anything.
template <class E>
void check_viterbi_traceback(const E& e) {
  if (!is_hirschberg(e.traceback)) return;
  if constexpr (!is_affine(E::model))
    throw std::logic_error(
        "vireon: traceback=\"hirschberg\" is implemented for the affine gap model only (the "
        "linear model has no gap-open state to carry across a split)");
  else if constexpr (E::banded)
    throw std::logic_error(
        "vireon: traceback=\"hirschberg\" is implemented for full DP only; a guide band "
        "already bounds memory, which is the only thing Hirschberg buys");
}

// The common frame of every Viterbi fill: checks first (a rejected call changes nothing:
// the flags and the path of the previous fill stay as they were), then the model's fill,
// then the result flags. The Viterbi flags are cleared before the fill starts and set only
// once it returns: a fill that throws half-way (a table that cannot grow) must not leave
// the flags of an earlier fill over tables it never grew.
template <class E>
void run_viterbi(E& e, DpBufferT<typename E::value_type>& buf) {
  e.check_buffer(buf);
  check_viterbi_traceback(e);
  e.viterbi_kept = 0;
  e.viterbi_done = 0;
  e.last_was_fb = 0;
  if constexpr (is_affine(E::model))
    viterbi_fill_affine(e, buf);
  else
    viterbi_fill_linear(e, buf);
  e.viterbi_done = 1;
  e.last_was_fb = 0;
  if (&buf == &e.own_buffer) e.viterbi_kept = 1;
}

// The forward-backward frame. It leaves the Viterbi record (path source, layout, pointers,
// recorded path) alone: a pair reads its Viterbi path after a soft pass, and the soft
// tables are separate (row-major for full engines). The pass itself grows the soft
// tables to the shape it uses, so no caller can run it on tables shorter than that.
template <class E>
void run_forward_back(E& e, DpBufferT<typename E::value_type>& buf) {
  e.check_buffer(buf);
  e.fb_kept = 0;
  e.fb_done = 0;
  e.last_was_fb = 0;
  forward_backward_fill(e, buf);
  e.fb_done = 1;
  e.last_was_fb = 1;
  if (&buf == &e.own_buffer) e.fb_kept = 1;
}

}  // namespace vireon

// SeqPairT<float> and SeqPairT<double>. The engine operations themselves are compiled in
// engines/engine_instances_*.cpp.
#include "pairs/seq_pair.hpp"

#include "engines/param_check.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "engines/engine_instances.hpp"

namespace vireon {

namespace {

// Thrown by compute_grad when score_valid is clear. Because set_params clears score_valid, this
// also fires after a parameter change, even while the old tables are still held.
constexpr const char* kNotAligned = "vireon: call align_full() or realign_banded() first";
constexpr const char* kDropped =
    "vireon: DP tables have been dropped; call align_full() or realign_banded() first";

// Auto becomes the default of this element type and model; any explicit mode passes through. Only
// the full engine's mode goes through here.
template <class T, DpModel M>
TracebackMode resolve_traceback(TracebackMode t) {
  return t == TracebackMode::Auto ? auto_full_traceback<T, M>() : t;
}

// The same presets as the one-shot frame's preset. The 512 matches the pair's hb_cutoff default,
// so a new pair and its engines agree until set_hb_cutoff.
template <class E>
void preset_engine(E& e, IsaLevel kernel, TracebackMode traceback) {
  e.hb_cutoff = 512;
  e.traceback = traceback;
  e.lanes = 1;
  e.kernel = kernel;
}

// Builds the variant alternative at index M in place, so the variant's alternatives must be
// ordered like DpModel's values. The banded engine always gets Scores, whatever traceback was
// asked for.
template <class T, DpModel M>
EngineVariantT<T> make_engine_pair(IsaLevel kernel, TracebackMode traceback) {
  EngineVariantT<T> v(std::in_place_index<static_cast<std::size_t>(M)>);
  auto& ep = std::get<static_cast<std::size_t>(M)>(v);
  preset_engine(ep.full, kernel, resolve_traceback<T, M>(traceback));
  preset_engine(ep.banded, kernel, TracebackMode::Scores);
  return v;
}

template <class T>
EngineVariantT<T> make_engines(GapModel gap_model, AlignMode mode, IsaLevel kernel,
                               TracebackMode traceback) {
  // The cases encode gap_model × 2 + mode. For example, gap_model 1 and mode 1 give 3, which is
  // SwAffine. Any sum outside 0..3 throws before an engine is built.
  switch (static_cast<int>(gap_model) * 2 + static_cast<int>(mode)) {
    case 0: return make_engine_pair<T, DpModel::NwLinear>(kernel, traceback);
    case 1: return make_engine_pair<T, DpModel::SwLinear>(kernel, traceback);
    case 2: return make_engine_pair<T, DpModel::NwAffine>(kernel, traceback);
    case 3: return make_engine_pair<T, DpModel::SwAffine>(kernel, traceback);
    default: throw std::invalid_argument("vireon: unknown problem model");
  }
}

// The Viterbi pass of a bound engine into buf, its path and the score (log_Z under the
// soft mode, after a forward-backward pass in the same buffer). Results go to the caller
// only: the pair stores them once every step has succeeded. On a throw the engine keeps
// no results, so nothing reads tables the failed steps left half-written.
template <class E>
std::pair<std::vector<int32_t>, double> run_alignment(E& e, DpBufferT<typename E::value_type>& buf,
                                                      bool soft) {
  try {
    e.compute_viterbi(buf);
    // Only when the pass used the engine's own tables is require_viterbi called after the fill. A
    // caller-supplied buffer skips that check.
    if (&buf == &e.own_buffer) e.require_viterbi();
    std::vector<int32_t> path = traceback_guide(e, buf);
    double s;
    if (soft) {
      // The path is already copied out before forward-backward reuses buf. The soft score is
      // log_Z, not the Viterbi score.
      e.require_problem();
      e.compute_forward_back(buf);
      if constexpr (E::banded)
        s = e.log_z_value;
      else
        s = e.log_z();
    } else {
      s = e.score();
    }
    return {std::move(path), s};
  } catch (...) {
    e.clear_results();
    throw;
  }
}

// grad = the gradient of e's last alignment (tables in buf). The alphabet check runs
// before grad is cleared; after it nothing throws.
template <class E>
void gradient_into(const E& e, DpBufferT<typename E::value_type>& buf, AlignParams& grad,
                   bool soft) {
  // A gradient over another alphabet throws here while grad still holds its previous values.
  e.check_grad_alphabet(grad);
  std::fill(grad.matrix.begin(), grad.matrix.end(), 0.0);
  grad.gap_open_a = grad.gap_extend_a = grad.gap_open_b = grad.gap_extend_b = 0.0;
  if (soft)
    soft_grad(e, buf, grad);
  else
    hard_grad(e, buf, grad);
}

// The half-width a banded realignment runs with. A band wider than sequence b covers
// every column, exactly as half-width n does; clamping keeps n + half-width inside the
// 32-bit band columns.
int32_t band_half_width(int32_t bandwidth, std::size_t n) {
  // The check comes first, so a negative width never reaches the clamp. Example: n = 10 and
  // bandwidth 25 give limit min(10, 2147483637) = 10, so the half-width is 10. If n = 2^31−1,
  // limit is 0, so every band collapses to half-width 0.
  if (bandwidth < 0)
    throw std::invalid_argument("vireon: bandwidth must be >= 0, got " + std::to_string(bandwidth));
  const int64_t limit = std::min<int64_t>(static_cast<int64_t>(n),
                                          std::numeric_limits<int32_t>::max() - static_cast<int64_t>(n));
  return static_cast<int32_t>(std::min<int64_t>(bandwidth, std::max<int64_t>(limit, 0)));
}

// Each code indexes the alphabet's symbol table. The callers pass grad.alphabet, which set_params
// can never change, so codes encoded at construction stay spellable.
std::string spell(const std::vector<uint8_t>& codes, const Alphabet& alphabet) {
  std::string s(codes.size(), '\0');
  for (std::size_t k = 0; k < codes.size(); ++k) s[k] = alphabet.symbols[codes[k]];
  return s;
}

}  // namespace

// seq_a is encoded before seq_b, so an error in seq_a is reported first. Only a pointer to p is
// kept. grad's alphabet becomes the one check_params and spell compare against.
template <class T>
SeqPairT<T>::SeqPairT(std::string_view seq_a, std::string_view seq_b, const AlignParams& p,
                      GapModel gap_model, AlignMode mode, GradMode gm, IsaLevel kern,
                      TracebackMode traceback)
    : codes_a(p.alphabet->encode(seq_a)),
      codes_b(p.alphabet->encode(seq_b)),
      params(&p),
      grad_mode(static_cast<int32_t>(gm)),
      kernel(kern),
      grad(AlignParams::zero_like(p)),
      engines(make_engines<T>(gap_model, mode, kern, traceback)) {}

// Copied engines still point at the source's code vectors; repoint_engines redirects them to this
// copy's codes_a and codes_b. The flags are copied, so the copy reports the same cached results.
template <class T>
SeqPairT<T>::SeqPairT(const SeqPairT& o)
    : codes_a(o.codes_a),
      codes_b(o.codes_b),
      params(o.params),
      grad_mode(o.grad_mode),
      kernel(o.kernel),
      hb_cutoff(o.hb_cutoff),
      path_valid(o.path_valid),
      score_valid(o.score_valid),
      path_banded(o.path_banded),
      dp_valid(o.dp_valid),
      score(o.score),
      guide_j(o.guide_j),
      grad_valid(o.grad_valid),
      grad(o.grad),
      engines(o.engines) {
  repoint_engines();
}

// The engines are repointed even after a move, so they always follow this object's vectors rather
// than relying on the moved buffers keeping their addresses.
template <class T>
SeqPairT<T>::SeqPairT(SeqPairT&& o) noexcept
    : codes_a(std::move(o.codes_a)),
      codes_b(std::move(o.codes_b)),
      params(o.params),
      grad_mode(o.grad_mode),
      kernel(o.kernel),
      hb_cutoff(o.hb_cutoff),
      path_valid(o.path_valid),
      score_valid(o.score_valid),
      path_banded(o.path_banded),
      dp_valid(o.dp_valid),
      score(o.score),
      guide_j(std::move(o.guide_j)),
      grad_valid(o.grad_valid),
      grad(std::move(o.grad)),
      engines(std::move(o.engines)) {
  repoint_engines();
}

// The engines' code views follow this pair's own codes (the copy's, not the source's).
template <class T>
void SeqPairT<T>::repoint_engines() noexcept {
  std::visit(
      [&](auto& ep) {
        for (auto* e : {static_cast<EngineBaseT<T>*>(&ep.full), static_cast<EngineBaseT<T>*>(&ep.banded)}) {
          // An engine whose params pointer is null has never been bound, so there are no code
          // views to move.
          if (e->params == nullptr) continue;  // never bound
          e->a_codes = codes_a.data();
          e->b_codes = codes_b.data();
        }
      },
      engines);
}

template <class T>
void SeqPairT<T>::set_params(const AlignParams& p) {
  // The alphabet check runs before anything changes. path_valid is left set, so realign_banded can
  // still run around the old path with the new parameters.
  check_params(p);
  params = &p;
  score_valid = 0;
  grad_valid = 0;
}

template <class T>
void SeqPairT<T>::check_params(const AlignParams& p) const {
  if (p.alphabet != grad.alphabet)
    throw std::invalid_argument("vireon: set_params() cannot change the alphabet (\"" +
                                printable_text(grad.alphabet->symbols) + "\" -> \"" +
                                printable_text(p.alphabet->symbols) +
                                "\"); construct a new SeqPair instead");
}

template <class T>
void SeqPairT<T>::alloc_dp() noexcept {
  std::visit(
      [](auto& ep) {
        ep.full.alloc_buf();
        ep.banded.alloc_buf();
      },
      engines);
}

template <class T>
void SeqPairT<T>::drop_dp() noexcept {
  std::visit(
      [](auto& ep) {
        ep.full.release_buf();
        ep.banded.release_buf();
      },
      engines);
  // From here, compute_grad and aligned throw kDropped until an alignment sets dp_valid again.
  dp_valid = 0;
}

template <class T>
void SeqPairT<T>::set_hb_cutoff(int32_t v) {
  if (v < 1) throw std::invalid_argument("vireon: hb_cutoff must be >= 1");
  hb_cutoff = v;
  // Only the full engine takes the value. The banded engine keeps the 512 its preset gave it.
  std::visit([v](auto& ep) { ep.full.hb_cutoff = v; }, engines);
}

template <class T>
const char* SeqPairT<T>::traceback() const noexcept {
  // The full engine is read because the banded one is always preset to Scores.
  return std::visit([](const auto& ep) { return traceback_name(ep.full.traceback); }, engines);
}

template <class T>
std::optional<double> SeqPairT<T>::score_or_none() const {
  if (!score_valid) return std::nullopt;
  return score;
}

template <class T>
std::optional<AlignParams> SeqPairT<T>::grad_or_none() const {
  if (!grad_valid) return std::nullopt;
  return grad;
}

template <class T>
std::optional<std::vector<int32_t>> SeqPairT<T>::guide_j_or_none() const {
  if (!path_valid) return std::nullopt;
  return guide_j;
}

template <class T>
double SeqPairT<T>::require_score() const {
  if (!score_valid)
    throw std::logic_error("vireon: score not valid; call align_full() or realign_banded() first");
  return score;
}

template <class T>
std::string SeqPairT<T>::seq_a() const {
  return spell(codes_a, *grad.alphabet);
}

template <class T>
std::string SeqPairT<T>::seq_b() const {
  return spell(codes_b, *grad.alphabet);
}

template <class T>
void SeqPairT<T>::align_with(bool banded, DpBufferT<T>* buf, int32_t half, bool with_grad) {
  // Checked at every alignment, not once at binding: the bound object may have been changed
  // in place since.
  check_params_usable(*params);
  // Every alignment runs a Viterbi fill (a soft one too, for its path).
  check_params_fit_fill<T>(*params, uint64_t{codes_a.size()} + codes_b.size());
  // Soft mode also changes what align_full stores as score (log_Z), even when no gradient is
  // computed.
  const bool soft = grad_mode == static_cast<int32_t>(GradMode::Soft);
  std::visit(
      [&](auto& ep) {
        auto run = [&](auto& e) {
          using E = std::remove_reference_t<decltype(e)>;
          if constexpr (E::banded)
            e.set_problem(codes_a, codes_b, *params, half, guide_j);  // a copy of the path
          else
            e.set_problem(codes_a, codes_b, *params, 0);
          // A null buf means the engine's own tables, and only those can later serve compute_grad
          // or aligned.
          DpBufferT<T>& b = buf != nullptr ? *buf : e.own_buffer;
          auto [path, s] = run_alignment(e, b, soft);
          if (with_grad) gradient_into(e, b, grad, soft);
          guide_j = std::move(path);
          score = s;
        };
        if (banded)
          run(ep.banded);
        else
          run(ep.full);
      },
      engines);
}

// Callers run this only after align_with has returned, so a throw never reaches the flag changes.
template <class T>
void SeqPairT<T>::mark_aligned(uint8_t banded, uint8_t dp, uint8_t with_grad) noexcept {
  path_valid = 1;
  score_valid = 1;
  path_banded = banded;
  dp_valid = dp;
  grad_valid = with_grad;
}

template <class T>
void SeqPairT<T>::align_full_visitor() {
  align_with(false, nullptr, 0, false);
}

template <class T>
void SeqPairT<T>::mark_aligned_full() noexcept {
  mark_aligned(0, 1, 0);
}

// grad_valid is cleared, but grad keeps the old values. grad_or_none then reports none until
// compute_grad runs.
template <class T>
void SeqPairT<T>::align_full() {
  align_full_visitor();
  mark_aligned_full();
}

template <class T>
void SeqPairT<T>::realign_banded(int32_t bandwidth) {
  // This needs path_valid, not score_valid, so a banded realignment is still allowed right after
  // set_params.
  if (!path_valid) throw std::logic_error("vireon: call align_full() before realign_banded()");
  align_with(true, nullptr, band_half_width(bandwidth, codes_b.size()), false);
  mark_aligned(1, 1, 0);
}

template <class T>
void SeqPairT<T>::compute_grad() {
  // The checks run in order: an alignment exists, its tables are kept, and gradients are enabled.
  // The first one to fail decides the message.
  if (!score_valid) throw std::logic_error(kNotAligned);
  if (!dp_valid) throw std::logic_error(kDropped);
  if (grad_mode == static_cast<int32_t>(GradMode::None))
    throw std::logic_error("vireon: grad_mode is None; construct with Hard or Soft to enable gradients");
  const bool soft = grad_mode == static_cast<int32_t>(GradMode::Soft);
  std::visit(
      [&](auto& ep) {
        auto run = [&](auto& e) {
          if (soft) {
            e.require_problem();
            // A soft gradient needs the engine to have kept its forward-backward tables, not just
            // a bound problem.
            if (!e.fb_kept) throw std::logic_error("vireon: call compute_forward_back() first");
          } else {
            e.require_viterbi();
          }
          // The gradient always comes from the engine's own buffer. A buffer passed to
          // score_and_grad_with_dp is never revisited, which is why that path leaves dp_valid
          // clear.
          gradient_into(e, e.own_buffer, grad, soft);
        };
        if (path_banded)
          run(ep.banded);
        else
          run(ep.full);
      },
      engines);
  grad_valid = 1;
}

template <class T>
ScoreGrad SeqPairT<T>::score_and_grad() {
  // alloc_dp comes first so align_full's tables stay available for compute_grad. The returned grad
  // is a copy, independent of later calls.
  alloc_dp();
  align_full();
  compute_grad();
  return ScoreGrad{score, grad};
}

template <class T>
void SeqPairT<T>::score_and_grad_with_dp(DpBufferT<T>& buf) {
  // With grad_mode none, only the path and score are produced, and grad_valid ends clear.
  const bool with_grad = grad_mode != static_cast<int32_t>(GradMode::None);
  align_with(false, &buf, 0, with_grad);
  mark_aligned(0, 0, with_grad ? 1 : 0);
}

template <class T>
void SeqPairT<T>::banded_grad_with_dp(DpBufferT<T>& buf, int32_t bandwidth) {
  if (!path_valid)
    throw std::logic_error(
        "vireon: banded_grad_with_dp() needs a guide path; run the full score_and_grad_with_dp() "
        "(or align_full()) at least once first");
  const bool with_grad = grad_mode != static_cast<int32_t>(GradMode::None);
  // The realignment is centred on guide_j, the path of the previous alignment. That path is then
  // replaced by the band's own path.
  align_with(true, &buf, band_half_width(bandwidth, codes_b.size()), with_grad);
  mark_aligned(1, 0, with_grad ? 1 : 0);
}

template <class T>
std::pair<std::string, std::string> SeqPairT<T>::aligned() {
  // Both checks run before any engine is touched. Scores alone are not enough; the gapped rows
  // need the kept tables.
  if (!path_valid) throw std::logic_error("vireon: alignment not computed; call align_full() first");
  if (!dp_valid) throw std::logic_error(kDropped);
  return std::visit(
      [&](auto& ep) {
        auto rows = [](auto& e) {
          e.require_viterbi();
          std::pair<std::string, std::string> r;
          traceback_strings(e, e.own_buffer, r.first, r.second);
          return r;
        };
        // path_banded selects whichever engine produced the last alignment.
        return path_banded ? rows(ep.banded) : rows(ep.full);
      },
      engines);
}

template <class T>
std::string SeqPairT<T>::formatted(int32_t width) {
  const auto rows = aligned();
  return format_alignment_block(rows.first, rows.second, width);
}

// Example: a = "AC-T", b = "AGGT", width 2 give marker "|. |" and the output "AC\n|.\nAG\n\n-T\n
// |\nGT". Unequal row lengths throw before any output.
std::string format_alignment_block(const std::string& a, const std::string& b, int32_t width) {
  if (a.size() != b.size()) throw std::invalid_argument("aligned strings must have equal length");
  const std::size_t len = a.size();
  std::string marker(len, ' ');
  for (std::size_t i = 0; i < len; ++i) {
    if (a[i] == '-' || b[i] == '-') continue;
    marker[i] = a[i] == b[i] ? '|' : '.';
  }
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : len;
  std::string out;
  // max(w, 1) guards the division when len is 0 and width <= 0, which makes w 0. In that case the
  // loop never runs and "" is returned.
  out.reserve(len * 3 + (len / std::max<std::size_t>(w, 1) + 1) * 4);
  for (std::size_t pos = 0; pos < len; pos += w) {
    const std::size_t k = std::min(w, len - pos);
    out.append(a, pos, k).append(1, '\n');
    out.append(marker, pos, k).append(1, '\n');
    out.append(b, pos, k);
    if (len - pos > w) out.append("\n\n");
  }
  return out;
}

// These explicit instantiations back the extern template declarations in the header.
template struct SeqPairT<float>;
template struct SeqPairT<double>;

}  // namespace vireon

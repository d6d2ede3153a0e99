// Python view of the pair batches: SeqPairBatch (float pairs) and SeqPairBatchDouble.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "batch/seq_pair_batch.hpp"
#include "bindings/bindings.hpp"
#include "bindings/convert.hpp"
#include "bindings/links.hpp"
#include "kernels/isa.hpp"
#include "model/options.hpp"

namespace vireon::py {

using namespace nb::literals;

namespace {

// The casts of arguments declared as plain objects: exact class, no None; a failure raises
// the pending Python error, else std::bad_cast.
template <class X>
X& cast_exact(nb::handle obj) {
    // With convert=false nanobind accepts only an instance of X itself, so None and objects that
    // would need an implicit conversion are refused.
    return nb::cast<X&>(obj, false);
}

// Docstring of __init__ below; the traceback text it describes is parsed by parse_traceback.
const char* kInitDoc =
    "A threaded batch of SeqPair objects.\n\n"
    "n_threads=0 (or less) uses the number of physical cores, falling back to the hardware\n"
    "thread count; a positive value is used as given.\n\n"
    "traceback selects what the full-table affine Viterbi fill of the pairs built by\n"
    "add_many() keeps to recover the path:\n"
    "  \"pointers\": one direction byte per cell and state (3 bytes per cell); fastest.\n"
    "  \"scores\": the score tables, path recovered by re-reading them (3 cells of the\n"
    "      element type per cell).\n"
    "  \"hirschberg\": linear memory by divide and conquer (about twice the fill time);\n"
    "      exact.\n"
    "  \"hirschberg_pmax\": Hirschberg with the prefix-max gap carry: faster, the one mode\n"
    "      that can return a suboptimal path (the score is exact).\n"
    "  \"auto\": per pair; the global affine model resolves to Hirschberg (with the\n"
    "      prefix-max carry at float32), every other model to \"pointers\".\n"
    "\"hirschberg\" and \"hirschberg_pmax\" apply to the affine full-table paths only. The\n"
    "mode applies to pairs built by add_many(); pairs passed to add() keep their own.";

// Docstring of the schedule property, whose getter and setter go through schedule_name and
// parse_schedule.
const char* kScheduleDoc =
    "The work-scheduling policy of score_and_grad().\n"
    "\"dynamic\" (default): one atomic counter over the tasks in insertion order.\n"
    "\"sorted\": length-sorted equal-work chunks, one per thread, with a reserve of the\n"
    "smallest tasks for threads that finish early; bounds the DP memory high-water mark\n"
    "at the sum over chunks rather than n_threads times the largest pair.\n"
    "Results are identical either way.";

// Docstring of hb_cutoff; the setter below refuses values under 1 before storing anything.
const char* kHbCutoffDoc =
    "Rows per block at which the Hirschberg traceback stops splitting and solves the block\n"
    "with the pointers fill. Applied to pairs built by add_many() from now on (existing\n"
    "pairs keep theirs); ignored unless the traceback resolves to Hirschberg. Default 512.\n"
    "A three-way trade: a larger cutoff uses more memory (3 bytes per cell of a block) and\n"
    "fewer passes; a smaller one less memory and more recursion overhead; with the\n"
    "prefix-max carry, blocks solved exactly also make the path exact more often.";

// Docstring of reserve_frac, bound with def_rw, so a Python write goes straight into the field
// with no check here.
const char* kReserveFracDoc =
    "Fraction of the total work held back as filler for threads that finish their chunk\n"
    "early, under schedule=\"sorted\". The reserve takes the lightest tasks and is handed\n"
    "out heaviest first. Values below 0 act as 0, values above 0.5 as 0.5.\n"
    "Stored as given.\n"
    "Default 0.0 (no reserve).";

// Likewise for long_cost_ratio; its length bounds weight_lo and weight_hi are plain read-write
// fields too.
const char* kLongCostDoc =
    "Cost weight, under schedule=\"sorted\", of a DP cell once the tables no longer fit the\n"
    "cache: pairs whose effective length sqrt(cells) is at most weight_lo keep their cell\n"
    "count, from weight_hi on each cell counts long_cost_ratio times, linearly in between.\n"
    "Stored as given.\n"
    "Default 1.0, which switches the weighting off.";

// Docstring of the read-only traceback property, which reports the mode given to the constructor.
const char* kTracebackDoc =
    "The traceback mode the batch was constructed with.\n"
    "\"auto\" is reported as is, since it resolves per pair: read batch[i].traceback for\n"
    "the mode a pair actually uses.\n"
    "Applies to pairs built by add_many().";

// Docstrings of weighted_grad and banded_grad, both bound further down.
const char* kWeightedGradDoc =
    "Sum over i of weights[i] times the i-th pair's cached gradient, as one AlignParams.\n"
    "Runs no alignment: call score_and_grad() or compute_grad() first and derive the\n"
    "weights from scores().\n"
    "Summed in pair order, so the result does not depend on n_threads.\n"
    "Raises on an empty batch, when len(weights) != len(batch), and when a pair has no\n"
    "valid gradient.";

const char* kBandedGradDoc =
    "Banded realignment and gradient around each pair's cached guide path, on per-thread\n"
    "DP buffers: run score_and_grad() once to establish the guides, then set_params() and\n"
    "banded_grad(bw) after each matrix update; no full DP runs. Returns the sum of scores.\n"
    "Uses its own longest-first scheduler under schedule=\"sorted\".";

// Registers SeqPairBatchT<T> under name. add, add_many, __getitem__ and set_params keep the
// Python-side attributes and links in step with the C++ pairs, and undo their own changes when a
// later step throws.
template <class T>
void bind_batch_class(nb::module_& m, const char* name) {
    using Batch = SeqPairBatchT<T>;
    using Pair = SeqPairT<T>;

    // dynamic_attr gives each batch an instance dict for the _keepalive and _owned_params lists
    // used below; the type slots come from links::type_slots for this class.
    auto cls = nb::class_<Batch>(m, name, nb::dynamic_attr(),
                                 nb::type_slots(links::type_slots<Batch>()));
    links::adopt<Batch>(cls);
    cls.def(
            "__init__",
            [](Batch* self, int32_t n_threads, const std::string& traceback) {
                // A refused text raises before the placement new, so no Batch is constructed in
                // self.
                const TracebackMode tb = parse_traceback(traceback);   // before the core count
                new (self) Batch(n_threads, tb);
            },
            "n_threads"_a = 0, "traceback"_a = "auto", kInitDoc)
        .def(
            "add",
            [](nb::handle self, nb::handle seq_pair) {
                // Both casts run before anything changes, so a wrong type or None for either
                // argument raises with the batch as it was.
                Batch& batch = cast_exact<Batch>(self);
                Pair& pair = cast_exact<Pair>(seq_pair);
                // A pair the batch would refuse is refused here, before the keepalive list or any
                // link is touched.
                batch.check_can_join(*pair.params);
                links::params_link(seq_pair);   // the batch will repoint it in set_params
                // The _keepalive list in the instance dict holds each added pair object, keeping
                // it alive as long as the batch.
                nb::list keep = instance_dict_list(self, "_keepalive");
                get_params_cell(self);
                // Room for one more pair link is reserved before the pair is appended to the list.
                links::reserve_pairs(self, 1);
                list_append(keep, seq_pair);
                // The link comes first: the pointer is stored only once the pair object is
                // held.
                links::pair_added(self, seq_pair);
                // If batch.add throws, the link and then the keepalive entry are removed, newest
                // first, so links and list again match the batch's pairs.
                try {
                    batch.add(pair);
                } catch (...) {
                    links::drop_last_pair(self);
                    list_pop_last(keep);
                    throw;
                }
            },
            // Any object reaches the casts, None included.
            "seq_pair"_a.none(), nb::sig("def add(self, seq_pair: object) -> None"),
            "Append a SeqPair to the batch.")
        .def(
            "add_many",
            [](nb::handle self, nb::handle seqs_a_arg, nb::handle seqs_b_arg, nb::handle params,
               const std::string& gap_model, const std::string& mode, const std::string& grad_mode,
               const std::string& kernel) {
                // Read in argument order (convert.hpp says why here and not in casters).
                const StrSeq seqs_a = read_str_seq(seqs_a_arg);
                // Both sequence lists are read before the batch cast and the option parsing, so
                // errors in them are reported first.
                const StrSeq seqs_b = read_str_seq(seqs_b_arg);
                Batch& batch = cast_exact<Batch>(self);
                const AlignParams& p = cast_align_params(params);
                const GapModel gm = parse_gap_model(gap_model);
                const AlignMode am = parse_align_mode(mode);
                const GradMode gr = parse_grad_mode(grad_mode);
                // Options are parsed in argument order; the first refused text is the one raised.
                const int32_t level = parse_kernel(kernel);
                // created records whether this call made the _owned_params list, so a failure can
                // drop the attribute again rather than leave an empty list behind.
                bool created = false;
                nb::list owned = instance_dict_list(self, "_owned_params", &created);
                // n is the number of a-sequences; it sizes the link reservation and the
                // pairs_built call.
                const std::size_t n = seqs_a.views.size();
                // The params object goes into _owned_params, which keeps it alive for the pairs
                // about to be built.
                try {
                    links::reserve_pairs(self, n);
                    list_append(owned, params);
                } catch (...) {
                    if (created) drop_attribute(self, "_owned_params");
                    throw;
                }
                try {
                    batch.add_many(seqs_a.views, seqs_b.views, p, gm, am, gr, level);
                } catch (...) {
                    // The call failed: the batch and its attributes are as before.
                    list_pop_last(owned);
                    if (created) drop_attribute(self, "_owned_params");
                    throw;
                }
                // The new pairs point to p, which the caller holds until the call returns.
                links::pairs_built(self, n, params);
            },
            "seqs_a"_a, "seqs_b"_a, "params"_a.none(), "gap_model"_a = "affine",
            "mode"_a = "global", "grad_mode"_a = "hard", "kernel"_a = "auto",
            nb::sig("def add_many(self, seqs_a: collections.abc.Sequence[str], "
                    "seqs_b: collections.abc.Sequence[str], params: object, "
                    "gap_model: str = 'affine', mode: str = 'global', grad_mode: str = 'hard', "
                    "kernel: str = 'auto') -> None"),
            "Bulk-construct N pairs natively (in parallel) and append them to the batch.\n"
            "Per-pair results remain available via batch[i].score / .grad / .aligned().")
        .def("__len__", [](const Batch& b) { return b.size(); })
        .def(
            "__getitem__",
            [](nb::handle self, int32_t i) -> nb::object {
                Batch& batch = cast_exact<Batch>(self);
                const int64_t n = static_cast<int64_t>(batch.size());
                // Python-style negative index: with n = 3, i = -1 gives k = 2. Anything still
                // outside [0, n) raises IndexError.
                int64_t k = i;
                if (k < 0) k += n;
                if (k < 0 || k >= n) throw nb::index_error("SeqPairBatch index out of range");
                Pair* pair = batch.pairs[static_cast<size_t>(k)];
                // An existing Python object for this pair is returned as is, so repeated indexing
                // yields the same object.
                nb::object existing = nb::find(*pair);
                if (existing.is_valid()) return existing;
                // Every pair passed to add has a live object (the batch holds it), so this is
                // a pair the batch built, at position k: the wrapper refers to it and holds
                // the batch.
                nb::object wrapper = nb::cast(pair, nb::rv_policy::reference);
                links::prepare(wrapper);
                // The wrapper is tied to the batch at position k, and setattr also stores the
                // batch in the wrapper's _owner attribute.
                links::set_owner(wrapper, self, static_cast<size_t>(k));
                setattr_keep(wrapper, "_owner", self);
                return wrapper;
            },
            "i"_a)
        .def("alloc_dp", &Batch::alloc_dp, "Pre-allocate own DP tables on all pairs in parallel.")
        .def(
            "set_params",
            [](nb::handle self, nb::handle params) {
                // The cast, the parse and the alphabet check all run before any link changes, so a
                // refused params object leaves every pair and link as it was.
                Batch& batch = cast_exact<Batch>(self);
                const AlignParams& p = cast_align_params(params);
                batch.check_params_alphabet(p);
                // The params cell is fetched before repointing; once the batch has switched,
                // swap_slot stores params in it.
                nb::list cell = get_params_cell(self);
                // Every pair's link holds p before the pairs point to it; what the links
                // held before goes only after they no longer do.
                std::vector<nb::object> previous = links::repoint_batch(self, params);
                try {
                    batch.set_params(p);   // cannot fail after the alphabet check
                } catch (...) {
                    // Should it fail part-way, some pairs still point to the old parameters:
                    // those stay alive for good rather than be released too early.
                    for (nb::object& o : previous) o.release();
                    throw;
                }
                // The old cell content is kept in previous_cell and the old link targets in
                // previous. Both are released only when the lambda returns, after every pair
                // points to p.
                nb::object previous_cell = swap_slot(cell, params);
            },
            "params"_a.none(), nb::sig("def set_params(self, params: object) -> None"),
            "Set alignment parameters on all pairs (clears score and grad caches).")
        .def("align_full", &Batch::align_full,
             "Full DP alignment of all pairs in parallel.  Returns sum of scores.")
        .def("realign_banded", &Batch::realign_banded, "bandwidth"_a,
             "Banded realignment of all pairs in parallel.  Returns sum of scores.")
        .def("compute_grad", &Batch::compute_grad, nb::rv_policy::move,
             "Compute gradient on all pairs in parallel.  Returns summed AlignParams.")
        .def("score_and_grad", &Batch::score_and_grad,
             "Full-DP batch op using per-thread DP buffers.  Returns sum of scores.")
        .def(
            "scores",
            [](const Batch& b) {
                // The scores are copied into a vector, and export_vector builds the float64 array
                // from it.
                const std::vector<double> s = b.scores();
                return export_vector(s.data(), s.size());
            },
            "The pairs' cached scores as a fresh float64 array in pair order.\n"
            "Runs no alignment; raises if any pair has no valid score.")
        .def(
            "weighted_grad",
            [](const Batch& b, VectorArg weights) {
                // weights.shape(0) is passed as the weight count; matching it against the number
                // of pairs is left to weighted_grad.
                return b.weighted_grad(weights.data(), weights.shape(0));
            },
            "weights"_a, nb::rv_policy::move, kWeightedGradDoc)
        .def("banded_grad", &Batch::banded_grad, "bandwidth"_a, kBandedGradDoc)
        .def("drop_dp", &Batch::drop_dp, "Drop DP tables on all pairs in parallel.")
        .def_prop_rw(
            "schedule",
            [](const Batch& b) { return schedule_name(b.schedule); },
            [](Batch& b, const std::string& text) { b.schedule = parse_schedule(text); },
            kScheduleDoc)
        .def_prop_rw(
            "hb_cutoff", [](const Batch& b) { return b.hb_cutoff; },
            [](Batch& b, int32_t v) {
                // A value under 1 raises ValueError and leaves hb_cutoff unchanged.
                if (v < 1) throw nb::value_error("vireon: hb_cutoff must be >= 1");
                b.hb_cutoff = v;
            },
            kHbCutoffDoc)
        .def_rw("reserve_frac", &Batch::reserve_frac, kReserveFracDoc)
        .def_rw("long_cost_ratio", &Batch::long_cost_ratio, kLongCostDoc)
        .def_rw("weight_lo", &Batch::weight_lo,
                "Effective length below which cells are unweighted (default 500).")
        .def_rw("weight_hi", &Batch::weight_hi,
                "Effective length at which the weight saturates (default 1700).")
        .def_prop_ro(
            "traceback", [](const Batch& b) { return traceback_name(b.traceback); },
            kTracebackDoc)
        .def_rw("profile", &Batch::profile,
                "Record per-thread phase timings during schedule=\"sorted\" runs (off by "
                "default).  Read them back with schedule_profile().")
        .def(
            "schedule_profile",
            [](const Batch& b) {
                // One dict per profile record, in the order the batch holds them; the list is
                // empty when nothing was recorded.
                nb::list out;
                for (const ScheduleProfileRecord& r : b.profile_records) {
                    nb::dict d;
                    // The number passed with each key is its length in characters: "chunk_s" has
                    // 7, "reserve_s" 9, "chunk_cells" 11.
                    dict_set_float(d, "chunk_s", 7, r.chunk_s);
                    dict_set_float(d, "reserve_s", 9, r.reserve_s);
                    dict_set_float(d, "chunk_cells", 11, r.chunk_cells);
                    dict_set_float(d, "reserve_cells", 13, r.reserve_cells);
                    // The task counts go in as Python ints; the timings and cell counts go in as
                    // floats.
                    d["chunk_tasks"] = nb::int_(r.chunk_tasks);
                    d["reserve_tasks"] = nb::int_(r.reserve_tasks);
                    dict_set_float(d, "finish_s", 8, r.finish_s);
                    out.append(d);
                }
                return out;
            },
            "Per-thread phase timings of the last sorted-schedule run (needs profile=True).  "
            "One dict per worker with the busy seconds, cells and task counts of the chunk "
            "and reserve phases, plus the finish time.")
        .def_prop_ro("n_threads", [](const Batch& b) { return b.n_threads; });
}

}  // namespace

// Registers the float batch as SeqPairBatch and the double one as SeqPairBatchDouble.
void bind_seq_pair_batches(nb::module_& m) {
    bind_batch_class<float>(m, "SeqPairBatch");
    bind_batch_class<double>(m, "SeqPairBatchDouble");
}

}  // namespace vireon::py

"""Pair batches: membership, the threaded operations over the pairs' own tables, the weighted
gradient, indexing and the lifetime links that keep the Python objects behind the batch's
plain pointers alive. Scores and gradients are checked against the one-shot functions,
which align each pair on their own."""

import gc
import itertools
import random
import zlib
from collections.abc import Sequence

import numpy as np
import pytest

import vireon_ext as v

BATCHES = [(v.SeqPairBatch, v.SeqPair, ""), (v.SeqPairBatchDouble, v.SeqPairDouble, "_double")]
GAPS = ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")
# (gap_model, mode) -> one-shot score function, hard gradient, soft gradient (base names)
ONE_SHOT = {
    ("linear", "global"): ("nw_score", "nw_grad", "nw_soft_grad"),
    ("linear", "local"): ("sw_score", "sw_grad", "sw_soft_grad"),
    ("affine", "global"): ("nw_score_affine", "nw_affine_grad", "nw_affine_soft_grad"),
    ("affine", "local"): ("sw_score_affine", "sw_affine_grad", "sw_affine_soft_grad"),
}


def pair_order_sum(values):
    """Left to right, in pair order, as the batch adds its totals. Not sum(): since 3.12 it adds
    floats with compensated summation, which may round differently."""
    total = 0.0
    for x in values:
        total += x
    return total


def make_params(seed=0, alphabet="ACGT"):
    rng = np.random.default_rng(seed)
    n = len(alphabet)
    m = rng.uniform(-2.0, 1.0, (n, n))
    np.fill_diagonal(m, rng.uniform(1.0, 3.0, n))
    return v.AlignParams(m, alphabet, 2.5 + seed * 0.1, 0.7, 3.0, 0.4 + seed * 0.05)


def params_copy(p):
    d = p.to_dict()
    return v.AlignParams(d["matrix"], d["alphabet"], *(d[k] for k in GAPS))


def random_pairs(n, seed=1, lo=4, hi=40):
    rnd = random.Random(zlib.crc32(repr(("pairs", n, seed)).encode()))
    out = []
    for _ in range(n):
        a = "".join(rnd.choice("ACGT") for _ in range(rnd.randint(lo, hi)))
        b = list(a)
        for _ in range(rnd.randint(0, len(a) // 3 + 1)):   # a few edits keep the pairs related
            k = rnd.randrange(len(b) + 1)
            op = rnd.random()
            if op < 0.4 and b:
                b[min(k, len(b) - 1)] = rnd.choice("ACGT")
            elif op < 0.7:
                b.insert(k, rnd.choice("ACGT"))
            elif b:
                del b[min(k, len(b) - 1)]
        out.append((a, "".join(b) or "A"))
    return out


def vec(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(), [d[k] for k in GAPS]])


def add_many(batch, pairs, params, **kw):
    batch.add_many([a for a, _ in pairs], [b for _, b in pairs], params, **kw)


# --------------------------------------------------------------------------- surface

BATCH_MEMBERS = ["__init__", "add", "add_many", "__len__", "__getitem__", "alloc_dp", "set_params",
                 "align_full", "realign_banded", "compute_grad", "score_and_grad", "scores",
                 "weighted_grad", "banded_grad", "drop_dp", "schedule", "hb_cutoff", "reserve_frac",
                 "long_cost_ratio", "weight_lo", "weight_hi", "traceback", "profile",
                 "schedule_profile", "n_threads"]
# method -> (signature after the name, docstring: its text, or its number of lines)
BATCH_METHODS = {
    "__init__": ("(self, n_threads: int = 0, traceback: str = 'auto') -> None", None),
    "add": ("(self, seq_pair: object) -> None", "Append a SeqPair to the batch."),
    "add_many": ("(self, seqs_a: collections.abc.Sequence[str], seqs_b: collections.abc.Sequence[str], "
                 "params: object, gap_model: str = 'affine', mode: str = 'global', grad_mode: str = 'hard', "
                 "kernel: str = 'auto') -> None", 2),
    "__len__": ("(self) -> int", None),
    "__getitem__": ("(self, i: int) -> object", None),
    "alloc_dp": ("(self) -> None", "Pre-allocate own DP tables on all pairs in parallel."),
    "set_params": ("(self, params: object) -> None",
                   "Set alignment parameters on all pairs (clears score and grad caches)."),
    "align_full": ("(self) -> float", "Full DP alignment of all pairs in parallel.  Returns sum of scores."),
    "realign_banded": ("(self, bandwidth: int) -> float",
                       "Banded realignment of all pairs in parallel.  Returns sum of scores."),
    "compute_grad": ("(self) -> vireon_ext.AlignParams",
                     "Compute gradient on all pairs in parallel.  Returns summed AlignParams."),
    "score_and_grad": ("(self) -> float", "Full-DP batch op using per-thread DP buffers.  Returns sum of scores."),
    "scores": ("(self) -> numpy.ndarray[dtype=float64, shape=(*)]", 2),
    "weighted_grad": ("(self, weights: ndarray[dtype=float64, shape=(*), order='C', device='cpu', "
                      "writable=False]) -> vireon_ext.AlignParams", 6),
    "banded_grad": ("(self, bandwidth: int) -> float", 4),
    "drop_dp": ("(self) -> None", "Drop DP tables on all pairs in parallel."),
    "schedule_profile": ("(self) -> list", 1),
}
BATCH_PROPERTY_DOCS = {
    "schedule": 6, "reserve_frac": 5, "long_cost_ratio": 5, "traceback": 4,
    "weight_lo": "Effective length below which cells are unweighted (default 500).",
    "weight_hi": "Effective length at which the weight saturates (default 1700).",
    "profile": 'Record per-thread phase timings during schedule="sorted" runs (off by default).  '
               "Read them back with schedule_profile().",
}


@pytest.mark.parametrize("cls", [v.SeqPairBatch, v.SeqPairBatchDouble])
def test_batch_members_signatures_and_docstrings(cls):
    assert [k for k in vars(cls) if k in BATCH_MEMBERS] == BATCH_MEMBERS
    for name, (sig, doc) in BATCH_METHODS.items():
        head, _, body = getattr(cls, name).__doc__.partition("\n\n")
        assert head == name + sig, name
        if isinstance(doc, str):
            assert body == doc, name
        elif isinstance(doc, int):
            assert len(body.splitlines()) == doc, name
    assert "physical cores" in cls.__init__.__doc__ and "hirschberg_pmax" in cls.__init__.__doc__
    for name, doc in BATCH_PROPERTY_DOCS.items():
        got = getattr(cls, name).__doc__
        assert (got == doc) if isinstance(doc, str) else len(got.splitlines()) == doc, name


# --------------------------------------------------------------------------- settings


@pytest.mark.parametrize("cls", [v.SeqPairBatch, v.SeqPairBatchDouble])
def test_properties_defaults_and_round_trips(cls):
    b = cls(n_threads=2)
    # name, default, a value to store, what reads back
    table = [
        ("schedule", "dynamic", "sorted", "sorted"),
        ("reserve_frac", 0.0, 5.0, 5.0),
        ("long_cost_ratio", 1.0, 2, 2.0),
        ("weight_lo", 500.0, -1.5, -1.5),
        ("weight_hi", 1700.0, 3000.0, 3000.0),
        ("profile", False, True, True),
        ("hb_cutoff", 512, 1, 1),
    ]
    for name, default, value, back in table:
        assert getattr(b, name) == default, name
        setattr(b, name, value)
        got = getattr(b, name)
        assert got == back and type(got) is type(back), name
    assert len(b) == 0 and b.traceback == "auto" and b.n_threads == 2
    assert cls(traceback="hirschberg").traceback == "hirschberg"
    with pytest.raises(AttributeError):
        b.traceback = "pointers"
    with pytest.raises(AttributeError):
        b.n_threads = 3


def test_property_refusals_keep_the_value():
    b = v.SeqPairBatch()
    for text in ("Sorted", "", "dynamic "):
        with pytest.raises(ValueError, match='vireon: unknown schedule "' + text + '"'):
            b.schedule = text
        assert b.schedule == "dynamic"
    with pytest.raises(ValueError, match="vireon: hb_cutoff must be >= 1"):
        b.hb_cutoff = 0
    assert b.hb_cutoff == 512
    with pytest.raises(TypeError):
        b.profile = 1
    with pytest.raises(ValueError):
        v.SeqPairBatch(traceback="Auto")


def test_default_worker_count_is_shared_and_positive_counts_are_kept():
    d = v.SeqPairBatch(n_threads=0).n_threads
    assert d >= 1
    assert v.SeqPairBatchDouble(n_threads=-3).n_threads == d
    assert v.SeqPairBatch().n_threads == d
    assert v.SeqPairBatch(n_threads=64).n_threads == 64


# --------------------------------------------------------------------------- membership


@pytest.mark.parametrize("cls,pair_cls,_", BATCHES)
def test_indexing(cls, pair_cls, _):
    p = make_params()
    b = cls(n_threads=3)
    add_many(b, random_pairs(4), p)
    added = pair_cls("ACGT", "AGT", p)
    b.add(added)
    assert len(b) == 5
    assert b[-1] is added and b[4] is added
    assert b[0].seq_a == random_pairs(4)[0][0]
    for bad in (5, -6, 100):
        with pytest.raises(IndexError, match="^SeqPairBatch index out of range$"):
            b[bad]
    with pytest.raises(TypeError):
        b[2**31]
    first = b[0]
    assert type(first) is pair_cls
    assert b[0] is first and first._owner is b
    assert b[-5] is first
    assert not hasattr(added, "_owner")


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("cls,pair_cls,_", BATCHES)
def test_failing_add_many_leaves_the_batch_unchanged(cls, pair_cls, _, threads):
    p = make_params()
    b = cls(n_threads=threads)
    add_many(b, random_pairs(2, seed=5), p)
    before = [b[i] for i in range(len(b))]
    pairs = random_pairs(20, seed=6)
    seqs_a = [a for a, _ in pairs]
    seqs_a[7] = seqs_a[7][:3] + "X" + seqs_a[7][3:]
    with pytest.raises(ValueError, match="'X'"):
        b.add_many(seqs_a, [bb for _, bb in pairs], p)
    assert len(b) == 2 and [b[i] for i in range(2)] == before
    assert b._owned_params == [p]
    # and the batch goes on working
    add_many(b, pairs[:3], p)
    assert len(b) == 5 and b._owned_params == [p, p]


class GeneratedSequence(Sequence):
    """A sequence whose items exist only while somebody holds them: each read makes a new
    string, so views into items of a temporary conversion would dangle."""

    def __init__(self, texts):
        self._texts = texts

    def __len__(self):
        return len(self._texts)

    def __getitem__(self, i):
        if isinstance(i, slice):
            raise TypeError("no slices")
        return "".join(list(self._texts[i]))   # a fresh object every time


@pytest.mark.parametrize("threads", [1, 4])
def test_add_many_from_tuples_and_generated_sequences(threads):
    p = make_params()
    pairs = random_pairs(40, seed=9, lo=30, hi=60)
    b = v.SeqPairBatch(n_threads=threads)
    b.add_many(tuple(a for a, _ in pairs[:20]), tuple(x for _, x in pairs[:20]), p)
    b.add_many(GeneratedSequence([a for a, _ in pairs[20:]]),
               GeneratedSequence([x for _, x in pairs[20:]]), p)
    gc.collect()
    assert [(b[i].seq_a, b[i].seq_b) for i in range(len(b))] == pairs


class ClearingSequence(Sequence):
    """Converting this argument empties another list argument of the same call."""

    def __init__(self, texts, victim):
        self._texts, self._victim = texts, victim

    def __len__(self):
        self._victim.clear()
        return len(self._texts)

    def __getitem__(self, i):
        self._victim.clear()
        return self._texts[i]


def test_add_many_views_survive_a_list_emptied_while_the_call_converts():
    p = make_params()
    pairs = random_pairs(16, seed=10, lo=40, hi=80)
    seqs_a = ["".join(list(a)) for a, _ in pairs]   # only this list holds these strings
    seqs_b = ClearingSequence([x for _, x in pairs], seqs_a)
    b = v.SeqPairBatch(n_threads=4)
    b.add_many(seqs_a, seqs_b, p)
    assert seqs_a == []
    assert [(b[i].seq_a, b[i].seq_b) for i in range(len(b))] == pairs


def test_add_many_argument_refusals():
    p = make_params()
    b = v.SeqPairBatch()
    for args in (("AC", ["AG"]), (["AC"], "AG"), (b"AC", [b"AG"]), (["AC", 3], ["AG", "A"]),
                 (None, ["A"]), (iter(["AC"]), ["AG"])):
        with pytest.raises(TypeError):
            b.add_many(args[0], args[1], p)
    with pytest.raises(ValueError, match=r"equal length \(got 3 and 2\)$"):
        b.add_many(["A", "C", "G"], ["A", "C"], p)
    with pytest.raises(ValueError, match='unknown'):
        b.add_many(["A"], ["A"], p, mode="Global")
    for bad in (3, None, v.DNA):
        with pytest.raises(RuntimeError, match="^std::bad_cast$"):
            b.add_many(["A"], ["A"], bad)
        with pytest.raises(RuntimeError, match="^std::bad_cast$"):
            b.set_params(bad)
        with pytest.raises(RuntimeError, match="^std::bad_cast$"):
            b.add(bad)
    assert len(b) == 0 and b.__dict__.get("_owned_params", []) == []
    b.add_many([], [], p)
    assert len(b) == 0 and b._owned_params == [p]
    add_many(b, [("AC", "AG")], p)
    q = make_params(alphabet="ACGU")
    with pytest.raises(ValueError, match='^vireon: SeqPair over alphabet "ACGU" cannot join a batch over alphabet "ACGT"$'):
        b.add_many(["AC"], ["AG"], q)
    with pytest.raises(ValueError, match='^vireon: SeqPair over alphabet "ACGU"'):
        b.add(v.SeqPair("AC", "AG", q))
    with pytest.raises(RuntimeError, match="std::bad_cast"):
        b.add(v.SeqPairDouble("AC", "AG", p))
    assert len(b) == 1 and b._owned_params == [p, p] and "_keepalive" not in b.__dict__


def test_pairs_built_by_add_many_take_the_batch_settings():
    p = make_params()
    for cls, resolved in ((v.SeqPairBatch, "hirschberg_pmax"), (v.SeqPairBatchDouble, "hirschberg")):
        b = cls(n_threads=2)
        b.hb_cutoff = 7
        add_many(b, [("ACGT", "AGT")], p)
        b.hb_cutoff = 9
        for gm, mode in (("affine", "local"), ("linear", "global"), ("linear", "local")):
            add_many(b, [("ACGT", "AGT")], p, gap_model=gm, mode=mode)
        assert [b[i].traceback for i in range(4)] == [resolved, "pointers", "pointers", "pointers"]
        assert [b[i].hb_cutoff for i in range(4)] == [7, 9, 9, 9]
        own = v.SeqPair("ACGT", "AGT", p) if cls is v.SeqPairBatch else v.SeqPairDouble("ACGT", "AGT", p)
        b.add(own)
        assert own.hb_cutoff == 512
    b = v.SeqPairBatch(traceback="pointers")
    add_many(b, [("ACGT", "AGT")], p)
    assert b[0].traceback == "pointers"


def test_duplicates_are_refused_naming_the_first_two_positions():
    p = make_params()
    b = v.SeqPairBatch(n_threads=4)
    twice = v.SeqPair("ACGTAC", "AGTAC", p)
    others = [v.SeqPair(a, x, p) for a, x in random_pairs(4, seed=3)]
    for item in (twice, others[0], twice, others[1], others[2], twice, others[3]):
        b.add(item)
    assert len(b) == 7 and b._keepalive.count(twice) == 3
    msg = (r"^vireon: the same SeqPair is in this batch more than once \(at indices 0 and 2\); "
           r"workers would align it concurrently\.  Add each pair once\.$")
    for call in (b.alloc_dp, b.drop_dp, b.align_full, lambda: b.realign_banded(3), b.compute_grad):
        with pytest.raises(ValueError, match=msg):
            call()
    assert twice.score is None and not twice.dp_valid
    with pytest.raises(ValueError, match=msg):
        b.add_many(["AC"], ["AC"], p)
    assert len(b) == 7
    b.add_many([], [], p)   # nothing to build: no check
    assert len(b) == 7


# --------------------------------------------------------------------------- operations


def one_shot(name, suffix):
    return getattr(v, name + suffix)


@pytest.mark.parametrize("gm,mode", list(ONE_SHOT))
@pytest.mark.parametrize("cls,pair_cls,suffix", BATCHES)
def test_align_full_totals_and_scores(cls, pair_cls, suffix, gm, mode):
    p = make_params(2)
    pairs = random_pairs(24, seed=11)
    totals = []
    for threads in (1, 3, 8):
        b = cls(n_threads=threads)
        add_many(b, pairs, p, gap_model=gm, mode=mode)
        b.alloc_dp()
        totals.append(b.align_full())
        s = b.scores()
        assert s.dtype == np.float64 and s.shape == (24,)
        assert totals[-1] == pair_order_sum(s.tolist())
        assert list(s) == [b[i].score for i in range(24)]
    assert totals[0] == totals[1] == totals[2]
    score_fn = one_shot(ONE_SHOT[(gm, mode)][0], suffix)
    assert list(s) == [score_fn(a, x, p) for a, x in pairs]
    s2 = b.scores()
    s2[0] = 1e9
    assert b.scores()[0] == s[0]


@pytest.mark.parametrize("grad_mode", ["hard", "soft"])
@pytest.mark.parametrize("gm,mode", list(ONE_SHOT))
@pytest.mark.parametrize("cls,pair_cls,suffix", BATCHES)
def test_compute_grad_sums_the_one_shot_gradients(cls, pair_cls, suffix, gm, mode, grad_mode):
    p = make_params(3)
    pairs = random_pairs(12, seed=12)
    fn = one_shot(ONE_SHOT[(gm, mode)][1 if grad_mode == "hard" else 2], suffix)
    expected = np.zeros(20)
    values = []
    for a, x in pairs:
        val, g = fn(a, x, p)
        values.append(val)
        expected += vec(g)
    for threads in (1, 5):
        b = cls(n_threads=threads, traceback="pointers")
        add_many(b, pairs, p, gap_model=gm, mode=mode, grad_mode=grad_mode)
        b.alloc_dp()
        total = b.align_full()
        assert total == pair_order_sum(values)
        got = b.compute_grad()
        assert type(got) is v.AlignParams
        np.testing.assert_allclose(vec(got), expected, rtol=1e-9, atol=1e-9)
        # a second call recomputes nothing and sums the same cached gradients
        np.testing.assert_allclose(vec(b.compute_grad()), expected, rtol=1e-9, atol=1e-9)
        acc = v.AlignParams(np.zeros((4, 4)), "ACGT")   # summed in pair order
        for i in range(len(b)):
            acc += b[i].grad
        assert np.array_equal(vec(got), vec(acc))


@pytest.mark.parametrize("cls", [v.SeqPairBatch, v.SeqPairBatchDouble])
def test_compute_grad_sum_does_not_depend_on_the_thread_count(cls):
    # Soft gradients of many pairs of mixed sizes: any grouping other than pair order shows
    # in the low bits, and workers finish in a different order from run to run.
    p = make_params(4)
    pairs = random_pairs(64, seed=13, lo=5, hi=160)
    sums = set()
    for threads in (1, 3, 8):
        for _ in range(3):
            b = cls(n_threads=threads)
            add_many(b, pairs, p, grad_mode="soft")
            b.alloc_dp()
            b.align_full()
            sums.add(vec(b.compute_grad()).tobytes())
    assert len(sums) == 1


def test_operation_order_and_refusals():
    p = make_params()
    b = v.SeqPairBatch(n_threads=3)
    add_many(b, random_pairs(6, seed=13), p)
    with pytest.raises(RuntimeError, match="own DP buffer not allocated; call alloc_buf"):
        b.align_full()
    assert all(b[i].score is None for i in range(6))
    with pytest.raises(RuntimeError, match="score not valid"):
        b.scores()
    with pytest.raises(RuntimeError, match=r"call align_full\(\) or realign_banded\(\) first"):
        b.compute_grad()
    assert b.alloc_dp() is None
    full = b.align_full()
    g = b.compute_grad()
    b.drop_dp()
    assert np.array_equal(vec(b.compute_grad()), vec(g)) or np.allclose(vec(b.compute_grad()), vec(g))
    assert b.align_full() == full   # no alloc_dp needed after drop_dp
    b.drop_dp()
    with pytest.raises(RuntimeError, match="DP tables have been dropped"):
        b.compute_grad()
    assert b.realign_banded(50) == full   # a band that covers every pair
    b.compute_grad()
    # one never-aligned pair: the others are still realigned, then the call raises
    fresh = v.SeqPair("ACGTT", "ACGT", p)
    fresh.alloc_dp()
    b.add(fresh)
    b.set_params(make_params(4))
    with pytest.raises(RuntimeError, match=r"call align_full\(\) before realign_banded\(\)"):
        b.realign_banded(4)
    assert all(b[i].score is not None for i in range(6)) and fresh.score is None


def test_empty_batch():
    for cls in (v.SeqPairBatch, v.SeqPairBatchDouble):
        b = cls()
        assert b.alloc_dp() is None and b.drop_dp() is None
        assert b.align_full() == 0.0 and b.realign_banded(3) == 0.0
        for call in (b.compute_grad, lambda: b.weighted_grad(np.zeros(0))):
            with pytest.raises(RuntimeError, match="^vireon: empty batch has no alphabet$"):
                call()
        s = b.scores()
        assert s.shape == (0,) and s.dtype == np.float64
        b.set_params(make_params(alphabet="ACGU"))   # accepted: no pair to refuse it
        assert b._params_cell[0].to_dict()["alphabet"] == "ACGU"


def test_set_params_clears_scores_and_keeps_paths():
    p, q = make_params(1), make_params(2)
    b = v.SeqPairBatch(n_threads=2)
    add_many(b, random_pairs(5, seed=14), p)
    b.alloc_dp()
    b.align_full()
    b.compute_grad()
    paths = [b[i].guide_j for i in range(5)]
    with pytest.raises(ValueError, match=r'^vireon: set_params\(\) cannot change the alphabet \("ACGT" -> "ACGU"\); construct a new SeqPair instead$'):
        b.set_params(make_params(alphabet="ACGU"))
    assert all(b[i].score is not None and b[i].grad is not None for i in range(5))
    assert "_params_cell" not in b.__dict__ or b._params_cell == [None]
    b.set_params(q)
    assert b._params_cell == [q]
    assert all(b[i].score is None and b[i].grad is None for i in range(5))
    assert [b[i].guide_j for i in range(5)] == paths
    with pytest.raises(RuntimeError, match="gradient not computed"):
        b.weighted_grad(np.ones(5))
    b.align_full()
    assert list(b.scores()) == [v.nw_score_affine(b[i].seq_a, b[i].seq_b, q) for i in range(5)]


@pytest.mark.parametrize("cls,pair_cls,suffix", BATCHES)
def test_weighted_grad(cls, pair_cls, suffix):
    p = make_params(5)
    b = cls(n_threads=4, traceback="pointers")
    add_many(b, random_pairs(7, seed=15), p)
    b.alloc_dp()
    b.align_full()
    with pytest.raises(RuntimeError, match=r"^vireon: gradient not computed; call compute_grad\(\) first$"):
        b.weighted_grad(np.ones(7))
    b.compute_grad()
    w = np.array([0.5, -1.0, 2.0, 0.0, 3.25, 1e-3, 7.0])
    acc = v.AlignParams(np.zeros((4, 4)), "ACGT")
    for i in range(7):
        acc += b[i].grad * float(w[i])
    got = b.weighted_grad(w)
    assert np.array_equal(vec(got), vec(acc))   # same terms, same order
    ro = w.copy()
    ro.flags.writeable = False
    assert np.array_equal(vec(b.weighted_grad(ro)), vec(acc))
    assert not vec(b.weighted_grad(np.zeros(7))).any()
    with pytest.raises(ValueError, match=r"needs one weight per pair \(got 2 weights for 7 pairs\)$"):
        b.weighted_grad(np.ones(2))
    with pytest.raises(TypeError):
        b.weighted_grad(np.ones((7, 1)))
    with pytest.raises(TypeError):
        b.weighted_grad(None)


# --------------------------------------------------------------------------- lifetimes


def reference_score(pair_cls, seq_a, seq_b, params_values):
    fn = v.nw_score_affine if pair_cls is v.SeqPair else v.nw_score_affine_double
    return fn(seq_a, seq_b, params_values)


@pytest.mark.parametrize("order", ["-".join(o) for o in itertools.permutations(("batch", "params", "pair"))])
@pytest.mark.parametrize("cls,pair_cls,_", BATCHES)
def test_added_pair_keeps_the_batch_parameters(cls, pair_cls, _, order):
    p1, p2 = make_params(1), make_params(2)
    values = params_copy(p2)
    pair = pair_cls("ACGTTGCA", "ACGTGCA", p1)
    b = cls(n_threads=2)
    b.add(pair)
    assert b._params_cell == [None]
    b.set_params(p2)
    survivors = {"pair": pair, "batch": b}
    del p1
    for what in order.split("-"):
        if what == "batch":
            del b
            survivors.pop("batch")
        elif what == "params":
            del p2
        else:
            del pair
            survivors.pop("pair")
        gc.collect()
        for name, obj in survivors.items():
            if name == "pair":
                s, _g = obj.score_and_grad()
            else:
                obj.alloc_dp()
                s = obj.align_full()
            assert s == reference_score(pair_cls, "ACGTTGCA", "ACGTGCA", values), (order, what, name)


@pytest.mark.parametrize("cls,pair_cls,_", BATCHES)
def test_owned_pairs_keep_their_parameters(cls, pair_cls, _):
    pairs = random_pairs(3, seed=16)
    p = make_params(1)
    values = params_copy(p)
    b = cls(n_threads=2)
    add_many(b, pairs, p)
    del p
    wrapper = b[1]
    del b
    gc.collect()
    # the wrapper keeps the batch, which owns the pair and keeps its parameters
    s, _g = wrapper.score_and_grad()
    assert s == reference_score(pair_cls, *pairs[1], values)
    b = wrapper._owner
    del wrapper
    gc.collect()

    # parameters given to an owned pair through its wrapper live as long as the batch
    q = make_params(7)
    q_values = params_copy(q)
    w = b[0]
    w.set_params(q)
    assert w._params is q
    del w, q
    gc.collect()
    b.alloc_dp()
    b.align_full()
    assert b[0].score == reference_score(pair_cls, *pairs[0], q_values)
    assert b[2].score == reference_score(pair_cls, *pairs[2], values)


def test_owned_pair_added_to_another_batch_keeps_that_batch_parameters():
    pairs = random_pairs(2, seed=17)
    owner = v.SeqPairBatch()
    add_many(owner, pairs, make_params(1))
    other = v.SeqPairBatch()
    other.add(owner[0])
    q = make_params(6)
    q_values = params_copy(q)
    other.set_params(q)
    del other, q
    gc.collect()   # the wrapper, the other batch and q's last holder are gone
    owner.alloc_dp()
    owner.align_full()
    assert owner[0].score == v.nw_score_affine(*pairs[0], q_values)


def test_added_pairs_outlive_the_callers_references():
    expected = [v.nw_score_affine("ACGTAAC", "ACGAAC", make_params(k)) for k in (1, 2)]
    b = v.SeqPairBatch()
    for k in (1, 2):
        b.add(v.SeqPair("ACGTAAC", "ACGAAC", make_params(k)))
    gc.collect()
    b.alloc_dp()
    assert b.align_full() == pair_order_sum(expected)
    assert list(b.scores()) == expected


def test_replaced_hidden_lists():
    p = make_params(1)
    b = v.SeqPairBatch(n_threads=2)
    pair = v.SeqPair("ACGTAAC", "ACGAAC", p)
    b.add(pair)
    b._keepalive = "not a list"
    with pytest.raises(TypeError, match="_keepalive"):
        b.add(v.SeqPair("AC", "AC", p))
    b._keepalive = []
    b._params_cell = {}
    with pytest.raises(TypeError, match="_params_cell"):
        b.set_params(make_params(2))
    with pytest.raises(TypeError, match="_params_cell"):
        b.add(v.SeqPair("AC", "AC", p))
    b._owned_params = 3
    with pytest.raises(TypeError, match="_owned_params"):
        b.add_many(["AC"], ["AC"], p)
    assert len(b) == 1 and b[0] is pair
    # a list put in the place of the batch's own does not free what the batch points to
    b.__dict__.clear()
    del pair
    gc.collect()
    b.alloc_dp()
    assert b.align_full() == v.nw_score_affine("ACGTAAC", "ACGAAC", p)
    b2 = v.SeqPairBatch()
    add_many(b2, [("ACGT", "ACT")], make_params(3))
    b2._owned_params = []
    gc.collect()
    b2.alloc_dp()
    assert b2.align_full() == v.nw_score_affine("ACGT", "ACT", make_params(3))
    # _owner only shows the link: replaced, it changes nothing the wrapper relies on
    w = b2[0]
    w._owner = 5
    w.set_params(make_params(4))
    del w
    gc.collect()
    b2.alloc_dp()
    assert b2.align_full() == v.nw_score_affine("ACGT", "ACT", make_params(4))


def churn():
    """Frees what the collector can and fills freed memory with other parameters: a pair that
    still pointed to freed parameters would read these (or crash)."""
    gc.collect()
    return [make_params(40 + k % 5) for k in range(400)]


@pytest.mark.parametrize("how", ["pair dict cleared", "cell emptied", "cell replaced, batch deleted",
                                 "cell replaced, owner kept"])
def test_parameters_outlive_emptied_or_replaced_hidden_attributes(how):
    a, b = "ACGTTGCA" * 6, "ACGTGCA" * 6
    q = make_params(2)
    want = v.nw_score_affine(a, b, params_copy(q))
    if how == "pair dict cleared":
        pair = v.SeqPair(a, b, make_params(1))
        pair.set_params(q)
        del q
        pair.__dict__.clear()
        _ = churn()
        assert pair.score_and_grad()[0] == want
        return
    owner = None
    if how == "cell replaced, owner kept":
        owner = v.SeqPairBatch(n_threads=1)
        owner.add_many([a], [b], make_params(1))
        pair = owner[0]
    else:
        pair = v.SeqPair(a, b, make_params(1))
    batch = v.SeqPairBatch(n_threads=1)
    batch.add(pair)
    if how == "cell emptied":
        batch.set_params(q)
        del q
        batch._params_cell[0] = None
        _ = churn()
        batch.alloc_dp()
        assert batch.align_full() == want
        return
    batch._params_cell = [None]
    batch.set_params(q)
    del q, batch
    if owner is None:
        _ = churn()
        assert pair.score_and_grad()[0] == want
    else:
        del pair
        _ = churn()
        owner.alloc_dp()
        assert owner.align_full() == want

"""SeqPair and SeqPairDouble from Python: the surface (members, defaults, docstrings,
properties), results against the one-shot functions, printed rows re-scored by a scorer
written here, banded realignment, parameter swaps with the old parameters gone, refusals
and their messages, and the README's pair example."""

import gc
import random
import re
import zlib
from pathlib import Path

import numpy as np
import pytest

import vireon_ext as v

CLASSES = [v.SeqPair, v.SeqPairDouble]
SUFFIX = {v.SeqPair: "", v.SeqPairDouble: "_double"}
# (gap_model, mode) -> (hard function, soft function, score function)
MODELS = {
    ("linear", "global"): ("nw_grad", "nw_soft_grad", "nw_score"),
    ("linear", "local"): ("sw_grad", "sw_soft_grad", "sw_score"),
    ("affine", "global"): ("nw_affine_grad", "nw_affine_soft_grad", "nw_score_affine"),
    ("affine", "local"): ("sw_affine_grad", "sw_affine_soft_grad", "sw_score_affine"),
}


def seed(*parts):
    return zlib.crc32(repr(parts).encode())


def params_dna(rng=None):
    """Integer scores and costs (exact in float32), random when rng is given."""
    if rng is None:
        s = np.full((4, 4), -1.0)
        np.fill_diagonal(s, 2.0)
        return v.AlignParams(v.SubstMatrix(s, "ACGT"), 3.0, 1.0, 2.0, 1.0)
    s = np.array([[rng.randint(1, 4) if x == y else rng.randint(-3, 1) for y in range(4)] for x in range(4)],
                 dtype=float)
    return v.AlignParams(v.SubstMatrix(s, "ACGT"), rng.randint(0, 3), rng.randint(1, 2),
                         rng.randint(0, 3), rng.randint(1, 2))


def rand_dna(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def mutate(rng, a):
    out = []
    for c in a:
        r = rng.random()
        if r < 0.1:
            continue
        if r < 0.2:
            out.append(rng.choice("ACGT"))
        out.append(rng.choice("ACGT") if r < 0.3 else c)
    return "".join(out)


def rescore(ra, rb, p, affine):
    """Score of two gapped rows: matrix entries, extend costs per gap step, open costs per
    gap run under affine gaps (an X run right after a Y run is a run of its own)."""
    m = p.matrix.to_matrix()
    al = p.matrix.alphabet
    s, prev = 0.0, "M"
    for x, y in zip(ra, rb):
        st = "Y" if x == "-" else ("X" if y == "-" else "M")
        if st == "M":
            s += m[al.index(x), al.index(y)]
        elif st == "X":
            s -= p.gap_extend_b + (p.gap_open_b if affine and prev != "X" else 0.0)
        else:
            s -= p.gap_extend_a + (p.gap_open_a if affine and prev != "Y" else 0.0)
        prev = st
    return s


def grad_eq(g, h):
    a, b = g.to_dict(), h.to_dict()
    return np.array_equal(a["matrix"], b["matrix"]) and all(
        a[k] == b[k] for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"))


# --------------------------------------------------------------------------- surface


def test_registration_order_and_members():
    names = list(vars(v))
    assert names.index("sw_affine_soft_grad_double") < names.index("SeqPair") < names.index("SeqPairDouble")
    members = ["__init__", "alloc_dp", "set_params", "align_full", "realign_banded", "compute_grad",
               "score_and_grad", "drop_dp", "aligned", "formatted", "score", "grad", "guide_j", "traceback",
               "path_valid", "score_valid", "grad_valid", "dp_valid", "hb_cutoff", "seq_a", "seq_b"]
    for cls in CLASSES:
        own = [k for k in vars(cls) if k in members]
        assert own == members


DOCS = {
    "alloc_dp": "Pre-allocate own DP tables for the fixed sequences.",
    "align_full": "Full DP alignment.  Updates score and alignment path; clears gradient cache.",
    "realign_banded": "Banded DP centred on the current alignment path.",
    "compute_grad": "Compute and cache the gradient from the current alignment.",
    "drop_dp": "Free DP table memory.  Cached score, gradient, and guide_j remain valid.",
    "aligned": "Return the alignment as a pair of gapped strings (seq_a, seq_b).",
    "formatted": "Pretty-printed alignment block, wrapped at `width` columns (0 = no wrap).",
}
PROP_DOCS = {
    "score": "Alignment score, or None if not yet computed.",
    "grad": "Gradient as an AlignParams object, or None if not computed.",
    "guide_j": "Current alignment as a guide_j vector (length m+1), or None.",
}


@pytest.mark.parametrize("cls", CLASSES)
def test_docstrings_and_signatures(cls):
    for name, doc in DOCS.items():
        assert getattr(cls, name).__doc__.split("\n", 1)[1].strip() == doc
    for name, doc in PROP_DOCS.items():
        assert getattr(cls, name).__doc__ == doc
    assert cls.set_params.__doc__.split("\n")[2] == "Swap alignment parameters.  Invalidates cached score and gradient."
    assert "in place" in cls.set_params.__doc__
    init = cls.__init__.__doc__
    assert ("gap_model: str = 'affine', mode: str = 'global', grad_mode: str = 'hard', "
            "kernel: str = 'auto', traceback: str = 'auto'") in init
    assert len(init.split("\n", 2)[2].splitlines()) == 10
    assert "width: int = 60" in cls.formatted.__doc__
    assert "realign_banded(self, bandwidth: int)" in cls.realign_banded.__doc__
    assert "set_params(self, params: object)" in cls.set_params.__doc__
    head, _, body = cls.score_and_grad.__doc__.partition("\n\n")
    assert head == "score_and_grad(self) -> tuple[float, vireon_ext.AlignParams]"
    assert len(body.splitlines()) == 2 and '"none"' in body


@pytest.mark.parametrize("cls", CLASSES)
def test_new_pair_and_traceback_resolution(cls):
    p = params_dna()
    x = cls("GATTACA", "GACTA", p)
    assert (x.score, x.grad, x.guide_j) == (None, None, None)
    assert not (x.path_valid or x.score_valid or x.grad_valid or x.dp_valid)
    assert x.hb_cutoff == 512
    assert (x.seq_a, x.seq_b) == ("GATTACA", "GACTA")
    want = {("affine", "global"): "hirschberg_pmax" if cls is v.SeqPair else "hirschberg"}
    for gm, mode in MODELS:
        assert cls("AC", "A", p, gm, mode).traceback == want.get((gm, mode), "pointers")
    for tb in ("pointers", "scores", "hirschberg", "hirschberg_pmax"):
        assert cls("AC", "A", p, "linear", "local", traceback=tb).traceback == tb
    x.hb_cutoff = 1
    assert x.hb_cutoff == 1
    with pytest.raises(ValueError, match=r"^vireon: hb_cutoff must be >= 1$"):
        x.hb_cutoff = 0
    assert x.hb_cutoff == 1


@pytest.mark.parametrize("cls", CLASSES)
def test_cached_values_flags_and_copies(cls):
    p = params_dna()
    x = cls("GATTACA", "GACTA", p)
    x.alloc_dp()
    x.align_full()
    assert isinstance(x.score, float) and x.grad is None
    assert x.guide_j[0] == 0 and x.guide_j[-1] == 5 and len(x.guide_j) == 8
    assert x.guide_j == v.guide_j_from_aligned(*x.aligned())  # entry i: where row i is entered
    assert (x.path_valid, x.score_valid, x.dp_valid, x.grad_valid) == (True, True, True, False)
    x.compute_grad()
    g1, g2 = x.grad, x.grad
    assert g1 is not g2 and grad_eq(g1, g2)
    g1 += g1  # a copy: the pair's gradient is unchanged
    assert grad_eq(x.grad, g2)
    gj = x.guide_j
    gj[1] = 99
    assert x.guide_j[1] != 99
    score = x.score
    x.drop_dp()
    assert (x.score, x.guide_j, x.dp_valid) == (score, gj[:1] + x.guide_j[1:], False)
    assert x.grad is not None
    s, g = x.score_and_grad()
    assert s == score and grad_eq(g, g2)
    x.compute_grad()
    assert grad_eq(g, g2)  # the returned gradient stays as returned


# --------------------------------------------------------------------------- results


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("grad_mode", ["hard", "soft"])
def test_results_equal_the_one_shot_functions(cls, model, grad_mode):
    rng = random.Random(seed(cls.__name__, model, grad_mode))
    hard, soft, _ = MODELS[model]
    fn = getattr(v, (hard if grad_mode == "hard" else soft) + SUFFIX[cls])
    for trial in range(4):
        p = params_dna(rng) if trial % 2 else params_dna()
        a = rand_dna(rng, 4 + 9 * trial)
        b = mutate(rng, a)
        want_score, want_grad = fn(a, b, p)
        x = cls(a, b, p, *model, grad_mode=grad_mode)
        x.alloc_dp()
        x.align_full()
        x.compute_grad()
        assert x.score == want_score
        assert grad_eq(x.grad, want_grad)
        s, g = cls(a, b, p, *model, grad_mode=grad_mode).score_and_grad()
        assert s == want_score and grad_eq(g, want_grad)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("model", list(MODELS))
def test_aligned_rows_rescore_to_the_score(cls, model):
    rng = random.Random(seed("rows", cls.__name__, model))
    affine = model[0] == "affine"
    local = model[1] == "local"
    modes = ["auto", "pointers", "scores"] + (["hirschberg", "hirschberg_pmax"] if affine else [])
    score_fn = getattr(v, MODELS[model][2] + "_double")  # the optimum, exact with integer costs
    for trial in range(5):
        p = params_dna(rng)
        n = 530 if trial == 4 else 3 + 8 * trial  # the last one is longer than hb_cutoff
        a = rand_dna(rng, n)
        b = mutate(rng, a) if trial % 2 else rand_dna(rng, n // 2 + 1)
        for tb in modes if trial < 4 else ["auto", "hirschberg" if affine else "pointers"]:
            for grad_mode in ("hard", "soft"):
                x = cls(a, b, p, *model, grad_mode=grad_mode, traceback=tb)
                if trial < 4:
                    x.hb_cutoff = 3
                x.score_and_grad()
                ra, rb = x.aligned()
                assert len(ra) == len(rb)
                got = rescore(ra, rb, p, affine)
                if grad_mode == "hard":
                    assert got == x.score
                if x.traceback == "hirschberg_pmax":
                    assert got <= score_fn(a, b, p)  # the prefix-max carry may miss the optimum
                else:
                    assert got == score_fn(a, b, p), (tb, grad_mode, ra, rb)
                if local:
                    assert ra.replace("-", "") in a and rb.replace("-", "") in b
                else:
                    assert (ra.replace("-", ""), rb.replace("-", "")) == (a, b)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("grad_mode", ["hard", "soft"])
def test_covering_band_equals_full_alignment(cls, model, grad_mode):
    rng = random.Random(seed("band", cls.__name__, model, grad_mode))
    a = rand_dna(rng, 30)
    b = mutate(rng, a)
    p = params_dna(rng)
    full = cls(a, b, p, *model, grad_mode=grad_mode, traceback="scores")
    full.score_and_grad()
    for bw in (len(b), len(b) + 3, 2**31 - 1):
        x = cls(a, b, p, *model, grad_mode=grad_mode, traceback="scores")
        x.score_and_grad()
        x.realign_banded(bw)
        assert x.score == full.score
        assert x.guide_j == full.guide_j
        assert x.aligned() == full.aligned()
        x.compute_grad()
        np.testing.assert_allclose(x.grad.to_dict()["matrix"], full.grad.to_dict()["matrix"], atol=1e-12)
    # A narrow band follows its own path, and aligned() shows that path.
    x.realign_banded(0)
    assert rescore(*x.aligned(), p, model[0] == "affine") == (x.score if grad_mode == "hard" else
                                                               rescore(*x.aligned(), p, model[0] == "affine"))


def test_local_pair_without_positive_cell():
    p = v.AlignParams(v.SubstMatrix(np.full((4, 4), -2.0), "ACGT"), 1.0, 1.0, 1.0, 1.0)
    for cls in CLASSES:
        for gm in ("linear", "affine"):
            x = cls("AAAA", "CCC", p, gm, "local")
            x.score_and_grad()
            assert x.score == 0.0
            assert x.aligned() == ("", "")
            assert x.formatted() == ""


@pytest.mark.parametrize("cls", CLASSES)
def test_formatted_widths(cls):
    p = params_dna()
    x = cls("GATTACAGATTACA", "GATTACGATTTACA", p, traceback="pointers")
    x.score_and_grad()
    ra, rb = x.aligned()
    n = len(ra)
    marker = "".join(" " if "-" in (c, d) else ("|" if c == d else ".") for c, d in zip(ra, rb))
    one = f"{ra}\n{marker}\n{rb}"
    for w in (0, -5, n, n + 10):
        assert x.formatted(w) == one
    assert x.formatted() == one  # default 60 > n
    w = 4
    blocks = [f"{ra[k:k + w]}\n{marker[k:k + w]}\n{rb[k:k + w]}" for k in range(0, n, w)]
    assert x.formatted(w) == "\n\n".join(blocks)
    assert not x.formatted(w).endswith("\n")
    # An alignment of exactly two blocks: one empty line between them.
    half = v.SeqPair("ACGTAC", "ACGTAC", p)
    half.score_and_grad()
    assert half.formatted(3) == "ACG\n|||\nACG\n\nTAC\n|||\nTAC"


# --------------------------------------------------------------------------- lifetimes


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("banded", [False, True])
def test_rows_survive_the_old_parameters(cls, model, banded):
    rng = random.Random(seed("life", cls.__name__, model, banded))
    a = rand_dna(rng, 40)
    b = mutate(rng, a)
    p1 = params_dna(rng)
    d = p1.to_dict()
    p2 = v.AlignParams(v.SubstMatrix(d["matrix"], "ACGT"), d["gap_open_a"], d["gap_extend_a"],
                       d["gap_open_b"], d["gap_extend_b"])
    x = cls(a, b, p1, *model, traceback="scores")
    x.score_and_grad()
    if banded:
        x.realign_banded(3)
    rows, score = x.aligned(), x.score
    x.set_params(p2)
    assert x._params is p2 and x.score is None and x.grad is None and x.dp_valid
    # In place first (the engines keep their own values), then gone altogether.
    p1 *= -7.0
    del p1
    gc.collect()
    assert x.aligned() == rows
    x.realign_banded(len(b))
    assert x.score == score
    assert rescore(*x.aligned(), p2, model[0] == "affine") == score


def test_params_kept_alive_by_the_pair():
    def make():
        return v.SeqPair("GATTACA", "GACTA", params_dna())

    x = make()
    gc.collect()
    x.score_and_grad()
    assert x.score == v.nw_affine_grad("GATTACA", "GACTA", params_dna())[0]
    # set_params keeps the latest object in _params; the constructor's stays linked.
    x.set_params(params_dna())
    gc.collect()
    x.align_full()
    x.set_params(params_dna())
    gc.collect()
    x.align_full()
    assert x.score == v.nw_score_affine("GATTACA", "GACTA", params_dna())


def test_in_place_changes_keep_the_cached_score():
    p = params_dna()
    x = v.SeqPairDouble("GATTACA", "GACTA", p, traceback="scores")
    x.alloc_dp()
    x.align_full()
    rows, score = x.aligned(), x.score
    p.gap_open_a = 50.0
    p += p
    assert x.score == score  # still set: set_params is the way to say the values changed
    assert x.aligned() == rows
    x.compute_grad()
    assert grad_eq(x.grad, v.nw_affine_grad_double("GATTACA", "GACTA", params_dna())[1])


# --------------------------------------------------------------------------- refusals


def test_refusals_and_messages():
    p = params_dna()
    other = v.AlignParams(v.SubstMatrix(np.zeros((5, 5)), "ACGTN"))

    def fresh(**kw):
        return v.SeqPair("GATTACA", "GACTA", p, **kw)

    def aligned(**kw):
        x = fresh(**kw)
        x.alloc_dp()
        x.align_full()
        return x

    def dropped():
        x = aligned()
        x.drop_dp()
        return x

    def swapped():
        x = aligned()
        x.set_params(p)
        return x

    own = ("vireon: own DP buffer not allocated; call alloc_buf() before compute_viterbi() / "
           "compute_forward_back()")
    cases = [
        (fresh, lambda x: x.align_full(), RuntimeError, own),
        (fresh, lambda x: x.realign_banded(2), RuntimeError, "vireon: call align_full() before realign_banded()"),
        (aligned, lambda x: x.realign_banded(-1), ValueError, "vireon: bandwidth must be >= 0, got -1"),
        (fresh, lambda x: x.compute_grad(), RuntimeError, "vireon: call align_full() or realign_banded() first"),
        (swapped, lambda x: x.compute_grad(), RuntimeError, "vireon: call align_full() or realign_banded() first"),
        (dropped, lambda x: x.compute_grad(), RuntimeError,
         "vireon: DP tables have been dropped; call align_full() or realign_banded() first"),
        (lambda: aligned(grad_mode="none"), lambda x: x.compute_grad(), RuntimeError,
         "vireon: grad_mode is None; construct with Hard or Soft to enable gradients"),
        (fresh, lambda x: x.aligned(), RuntimeError, "vireon: alignment not computed; call align_full() first"),
        (fresh, lambda x: x.formatted(), RuntimeError, "vireon: alignment not computed; call align_full() first"),
        (dropped, lambda x: x.aligned(), RuntimeError,
         "vireon: DP tables have been dropped; call align_full() or realign_banded() first"),
        (lambda: fresh(gap_model="linear", traceback="hirschberg"), lambda x: x.score_and_grad(), RuntimeError,
         'vireon: traceback="hirschberg" is implemented for the affine gap model only (the linear model has no '
         'gap-open state to carry across a split)'),
        (aligned, lambda x: x.set_params(other), ValueError,
         'vireon: set_params() cannot change the alphabet ("ACGT" -> "ACGTN"); construct a new SeqPair instead'),
        (aligned, lambda x: x.set_params(3), RuntimeError, "std::bad_cast"),
        (aligned, lambda x: x.set_params(None), RuntimeError, "std::bad_cast"),
    ]
    for make, op, exc, msg in cases:
        x = make()
        before = (x.path_valid, x.score_valid, x.grad_valid, x.dp_valid, x.score, x.guide_j,
                  x.__dict__.get("_params"))
        with pytest.raises(exc) as info:
            op(x)
        assert str(info.value) == msg
        assert (x.path_valid, x.score_valid, x.grad_valid, x.dp_valid, x.score, x.guide_j,
                x.__dict__.get("_params")) == before, msg

    x = fresh(grad_mode="none")
    with pytest.raises(RuntimeError, match="grad_mode is None"):
        x.score_and_grad()
    assert isinstance(x.score, float) and x.grad is None


def test_constructor_refusals():
    p = params_dna()
    cases = [
        (dict(gap_model="Affine"), 'vireon: unknown gap_model "Affine" (expected "linear" or "affine")'),
        (dict(gap_model="x", mode="y"), 'vireon: unknown gap_model "x"'),
        (dict(mode="glob"), 'vireon: unknown mode "glob" (expected "global" or "local")'),
        (dict(grad_mode="soft!", kernel="nope"), 'vireon: unknown grad_mode "soft!"'),
        (dict(kernel="nope", traceback="nope"), 'vireon: unknown backend "nope"'),
        (dict(traceback="auto2"), 'vireon: unknown traceback "auto2"'),
    ]
    for kw, msg in cases:
        with pytest.raises(ValueError) as info:
            v.SeqPair("ACGT", "ACG", p, **kw)
        assert str(info.value).startswith(msg)
    with pytest.raises(ValueError, match=r"character 'X' \(0x58\) at position 1"):
        v.SeqPairDouble("AXGT", "AZZ", p)
    with pytest.raises(TypeError):
        v.SeqPair("ACGT", "ACG", None)
    with pytest.raises(TypeError):
        v.SeqPair(b"ACGT", "ACG", p)


# --------------------------------------------------------------------------- README


def test_readme_pair_example_runs():
    text = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    section = text.split("## Persistent pairs", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    exec(compile(code, "README.md", "exec"), {})

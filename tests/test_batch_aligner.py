"""BatchAligner and BatchAlignerDouble: every score and the summed gradient against the
one-shot functions of the same model, element type, kernel and band (which are checked
against a textbook recurrence in test_one_shot.py), the order of the refusals, the
automatic diagonal guide, and the lifetime rules of BatchResult."""

import gc
import math
import random
import re
import zlib

import numpy as np
import pytest

import vireon_ext as v

ALIGNERS = {"float": (v.BatchAligner, ""), "double": (v.BatchAlignerDouble, "_double")}

# (gap_model, mode, grad_mode) -> one-shot function base name
ONE_SHOT = {
    ("linear", "global", "none"): "nw_score",
    ("linear", "local", "none"): "sw_score",
    ("affine", "global", "none"): "nw_score_affine",
    ("affine", "local", "none"): "sw_score_affine",
    ("linear", "global", "hard"): "nw_grad",
    ("linear", "local", "hard"): "sw_grad",
    ("affine", "global", "hard"): "nw_affine_grad",
    ("affine", "local", "hard"): "sw_affine_grad",
    ("linear", "global", "soft"): "nw_soft_grad",
    ("linear", "local", "soft"): "sw_soft_grad",
    ("affine", "global", "soft"): "nw_affine_soft_grad",
    ("affine", "local", "soft"): "sw_affine_soft_grad",
}
MODELS = [("linear", "global"), ("linear", "local"), ("affine", "global"), ("affine", "local")]
GRAD_FIELDS = ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")


def seed(*parts):
    return zlib.crc32(repr(parts).encode())


def dna_params():
    # Asymmetric matrix and gap costs, decimal values that round differently in float
    rng = np.random.default_rng(7)
    S = np.round(rng.uniform(-1.5, 1.0, (4, 4)), 3)
    np.fill_diagonal(S, [2.0, 1.7, 2.2, 1.9])
    return v.AlignParams(v.SubstMatrix(S, "ACGT"), gap_open_a=2.3, gap_extend_a=0.7,
                         gap_open_b=1.9, gap_extend_b=0.45)


def zero_like(p):
    n = p.matrix.size
    return v.AlignParams(v.SubstMatrix(np.zeros((n, n)), p.matrix.alphabet))


def fields(g):
    d = g.to_dict()
    return np.concatenate([d["matrix"].ravel(), [d[k] for k in GRAD_FIELDS]])


def random_seq(rng, n, symbols="ACGT"):
    return "".join(rng.choice(symbols) for _ in range(n))


def random_alignment(rng, a, b):
    """Gapped strings of some alignment of a with b (a user's guide)."""
    i = j = 0
    out_a, out_b = [], []
    while i < len(a) or j < len(b):
        ops = []
        if i < len(a) and j < len(b):
            ops += ["M", "M", "M"]
        if i < len(a):
            ops.append("X")
        if j < len(b):
            ops.append("Y")
        op = rng.choice(ops)
        if op == "M":
            out_a.append(a[i]); out_b.append(b[j]); i += 1; j += 1
        elif op == "X":
            out_a.append(a[i]); out_b.append("-"); i += 1
        else:
            out_a.append("-"); out_b.append(b[j]); j += 1
    return "".join(out_a), "".join(out_b)


def aligned_from_guide(g, n):
    """Gapped strings whose gap pattern is the guide g, ending in column n."""
    al_a, al_b = [], []
    for i in range(1, len(g)):
        step = g[i] - g[i - 1]
        if step == 0:
            al_a.append("A"); al_b.append("-")
        else:
            al_a += ["-"] * (step - 1) + ["A"]
            al_b += ["A"] * step
    al_a += ["-"] * (n - g[-1])
    al_b += ["A"] * (n - g[-1])
    return "".join(al_a), "".join(al_b)


def make_batch(key, count=18, max_len=30):
    rng = random.Random(seed(key))
    a = [random_seq(rng, rng.randint(0, max_len)) for _ in range(count)]
    b = [random_seq(rng, rng.randint(0, max_len)) for _ in range(count)]
    # the awkward shapes: empty on either side (both empty would give two empty aligned
    # strings, which the one-shot functions read as "no guide")
    a[1], b[2] = "", ""
    b[1] = b[1] or "G"
    a[2] = a[2] or "T"
    al = [random_alignment(rng, x, y) for x, y in zip(a, b)]
    return a, b, [x for x, _ in al], [y for _, y in al]


def one_shot_results(name, a, b, p, band, al_a, al_b, kernel):
    fn = getattr(v, name)
    values, total = [], zero_like(p)
    for i in range(len(a)):
        r = fn(a[i], b[i], p, band=band, aligned_a=al_a[i] if al_a else "",
               aligned_b=al_b[i] if al_b else "", kernel=kernel)
        if isinstance(r, tuple):
            values.append(r[0])
            total += r[1]     # in problem order, as one worker adds them
        else:
            values.append(r)
    return np.array(values), fields(total)


# ----------------------------------------------------------------------- against one-shot


@pytest.mark.parametrize("elem", ALIGNERS)
@pytest.mark.parametrize("gap_model,mode", MODELS)
@pytest.mark.parametrize("grad_mode", ["none", "hard", "soft"])
def test_matches_one_shot(elem, gap_model, mode, grad_mode):
    cls, suffix = ALIGNERS[elem]
    name = ONE_SHOT[(gap_model, mode, grad_mode)] + suffix
    p = dna_params()
    a, b, al_a, al_b = make_batch((gap_model, mode))
    # full tables, banded around the diagonal, banded around the given guides
    for band, guided in [(0, False), (3, False), (0, True), (2, True)]:
        ga, gb = (al_a, al_b) if guided else ([], [])
        for kernel in ["auto", "scalar_fallback"]:
            want_scores, want_grad = one_shot_results(name, a, b, p, band, ga, gb, kernel)
            for workers in [0, 1, 8]:
                ctx = f"{name} band={band} guided={guided} kernel={kernel} workers={workers}"
                r = cls(p, band=band, gap_model=gap_model, mode=mode, grad_mode=grad_mode,
                        n_threads=workers, kernel=kernel).align(a, b, ga, gb)
                assert r.scores.dtype == np.float64 and r.scores.shape == (len(a),)
                assert np.array_equal(r.scores, want_scores), ctx
                # bit for bit at every worker count: the sum never depends on timing
                assert np.array_equal(fields(r.grad), want_grad), ctx
                assert r.grad.matrix.alphabet == p.matrix.alphabet


@pytest.mark.parametrize("elem", ALIGNERS)
@pytest.mark.parametrize("m", [512, 513])
def test_global_affine_around_the_linear_memory_cutoff(elem, m):
    # 512 rows take the pointer fill, 513 the linear-memory traceback (prefix-max carry in
    # float, exact in double); the aligner must choose exactly as the one-shot functions.
    cls, suffix = ALIGNERS[elem]
    p = dna_params()
    rng = random.Random(seed("cutoff", m))
    a = [random_seq(rng, m) for _ in range(3)]
    b = [random_seq(rng, m - 40 + 30 * k) for k in range(3)]
    want_scores, want_grad = one_shot_results("nw_affine_grad" + suffix, a, b, p, 0, [], [], "auto")
    for workers in [1, 3]:
        r = cls(p, n_threads=workers).align(a, b)
        assert np.array_equal(r.scores, want_scores)
        assert np.array_equal(fields(r.grad), want_grad)
    # The counts along the paths give back the summed score (gap fields count negatively).
    d = p.to_dict()
    weights = np.concatenate([d["matrix"].ravel(), [d[k] for k in GRAD_FIELDS]])
    # (float fills add in single precision)
    assert math.isclose(fields(r.grad) @ weights, r.scores.sum(), rel_tol=1e-9 if suffix else 1e-5)


# ----------------------------------------------------------------------- automatic diagonal


def diagonal(m, n):
    # llround(n * i / m): halves away from zero
    return [0] if m == 0 else [math.floor(n * i / m + 0.5) for i in range(m + 1)]


def test_diagonal_rule_itself():
    assert diagonal(2, 1) == [0, 1, 1]
    assert diagonal(0, 5) == [0]
    assert diagonal(4, 0) == [0, 0, 0, 0, 0]


@pytest.mark.parametrize("elem", ALIGNERS)
@pytest.mark.parametrize("m,n", [(2, 1), (6, 3), (10, 5), (9, 4), (0, 4), (5, 0)])
def test_unguided_pairs_get_the_automatic_diagonal(elem, m, n):
    cls, suffix = ALIGNERS[elem]
    p = dna_params()
    rng = random.Random(seed("diag", m, n))
    a = [random_seq(rng, m) for _ in range(6)]
    b = [random_seq(rng, n) for _ in range(6)]
    guide = diagonal(m, n)
    al_a, al_b = aligned_from_guide(guide, n)
    # Halves rounded down instead: the guide a wrong rounding rule would build.
    floor_guide = [0] if m == 0 else [math.ceil(n * i / m - 0.5) for i in range(m + 1)]
    fl_a, fl_b = aligned_from_guide(floor_guide, n)
    for gap_model, mode in MODELS:
        seen_difference = False
        for grad_mode in ["hard", "soft"]:
            name = ONE_SHOT[(gap_model, mode, grad_mode)] + suffix
            r = cls(p, band=1, gap_model=gap_model, mode=mode, grad_mode=grad_mode,
                    n_threads=2).align(a, b)
            want_scores, want_grad = one_shot_results(name, a, b, p, 1, [al_a] * 6, [al_b] * 6, "auto")
            assert np.array_equal(r.scores, want_scores), (gap_model, mode, grad_mode)
            assert np.array_equal(fields(r.grad), want_grad), (gap_model, mode, grad_mode)
            other, _ = one_shot_results(name, a, b, p, 1, [fl_a] * 6, [fl_b] * 6, "auto")
            seen_difference |= not np.array_equal(other, want_scores)
        if floor_guide != guide and n > 1:
            # the check above can tell the two guides apart (with n = 1 a band of
            # half-width 1 covers every cell whatever the guide)
            assert seen_difference, (gap_model, mode)


# ----------------------------------------------------------------------- refusals

P = dna_params()
OK4 = ["ACGT"] * 4
NAN_P = dna_params()
NAN_P.gap_extend_b = math.nan

# (case, constructor keywords, align arguments, exception, message start); checks earlier
# in the table win over later ones, which every case below also carries where it can. The
# refusal of mixed guides at band 0 cannot arise from Python (aligned_a gives every pair a
# guide or none); the C++ tests cover it on the problem form.
REFUSALS = [
    ("lengths first", dict(band=-1), (["A", "X"], ["A"], ["oops"], []), ValueError,
     "sequences_a and sequences_b must have the same length"),
    ("aligned lists", dict(band=-1), (["A", "X"], ["A", "C"], ["A"], ["A", "C"]), ValueError,
     "aligned_a and aligned_b must have the same length as sequences"),
    ("aligned_b missing", dict(band=-1), (["A", "X"], ["A", "C"], ["A", "C"], []), ValueError,
     "aligned_a and aligned_b must have the same length as sequences"),
    ("aligned strings unequal", dict(band=-1), (["A", "X"], ["A", "C"], ["A", "C-"], ["A", "C"]),
     ValueError, "aligned strings must have equal length"),
    ("aligned two gaps", dict(band=-1), (["A", "X"], ["A", "C"], ["A", "-"], ["A", "-"]),
     ValueError, "aligned strings have a column with two gaps"),
    ("negative band before symbols", dict(band=-1), (["A", "X"], ["A", "C"]), ValueError,
     "vireon: band half-width must be >= 0, got -1"),
    ("negative band with guides", dict(band=-2), (["AC"], ["AC"], ["AC"], ["AC"]), ValueError,
     "vireon: band half-width must be >= 0, got -2"),
    ("symbol names pair and sequence", dict(), (OK4, OK4[:3] + ["XCGT"]), ValueError,
     'vireon: pair 3, sequence b: character \'X\' at position 0 is not in alphabet "ACGT"'),
    ("sequence a before b", dict(), (["ACGT", "ACNT"], ["ACGT", "XCGT"]), ValueError,
     'vireon: pair 1, sequence a: character \'N\' at position 2 is not in alphabet "ACGT"'),
    ("non-ASCII byte shown escaped", dict(), (["AC\u00e9"], ["AC"]), ValueError,
     "vireon: pair 0, sequence a: character '\\xc3' at position 2 is not in alphabet"),
    ("symbol before guide of the pair", dict(band=1), (["ACGX"], ["AC"], ["AC"], ["AC"]), ValueError,
     "vireon: pair 0, sequence a: character 'X' at position 3"),
    ("first failing pair with one worker", dict(band=1), (["AC", "ACGT", "AXGT"], ["AC", "AC", "AC"],
     ["AC", "AC", "AC"], ["AC", "AC", "AC"]), ValueError,
     "vireon: pair 1, guide_j has 3 entries, expected m+1 = 5 (one per row, m = length of sequence a)"),
    ("guide too long", dict(), (["ACGT"], ["AC"], ["ACGTAC"], ["ACGTAC"]), ValueError,
     "vireon: pair 0, guide_j has 7 entries, expected m+1 = 5"),
    ("aligned_b spells more than seq_b", dict(band=1), (["ACGT"], ["AC"], ["A-CGT"], ["AAC-G"]),
     ValueError, "vireon: pair 0, aligned_b holds 4 symbols, expected n = 2 (n = length of sequence b)"),
    ("aligned_b spells less than seq_b", dict(band=1), (["AC", "AC"], ["AC", "ACGT"], ["AC", "AC"],
     ["AC", "AC"]), ValueError, "vireon: pair 1, aligned_b holds 2 symbols, expected n = 4"),
    ("aligned_a count before aligned_b", dict(), (["ACGT"], ["ACGT"], ["AC"], ["AC"]), ValueError,
     "vireon: pair 0, guide_j has 3 entries, expected m+1 = 5"),
    ("empty aligned strings are a guide", dict(), (["ACGT"], ["AC"], [""], [""]), ValueError,
     "vireon: pair 0, guide_j has 1 entries, expected m+1 = 5"),
    ("band beyond 32 bits", dict(band=2**31 - 1), (["AC"], ["AC"]), ValueError,
     "vireon: pair 0, band half-width 2147483647 plus length of sequence b 2 exceeds the 32-bit "
     "range of band columns"),
    ("options: gap_model first", dict(gap_model="cubic", mode="sideways", grad_mode="steep",
     kernel="mmx"), None, ValueError,
     'vireon: unknown gap_model "cubic" (expected "linear" or "affine")'),
    ("options: then mode", dict(mode="sideways", grad_mode="steep", kernel="mmx"), None, ValueError,
     'vireon: unknown mode "sideways" (expected "global" or "local")'),
    ("options: then grad_mode", dict(grad_mode="steep", kernel="mmx"), None, ValueError,
     'vireon: unknown grad_mode "steep" (expected "hard", "soft" or "none")'),
    ("options: then kernel", dict(kernel="mmx"), None, ValueError, 'vireon: unknown backend "mmx"'),
    ("options: kernel this CPU lacks", dict(kernel="avx512"), None, ValueError,
     'vireon: backend "avx512" is not available on this CPU'),
    ("options: case matters", dict(mode="Global"), None, ValueError, 'vireon: unknown mode "Global"'),
    # the parameters are checked where they are copied: after grad_mode, before kernel
    ("options: grad_mode before params", dict(params=NAN_P, grad_mode="steep", kernel="mmx"), None,
     ValueError, 'vireon: unknown grad_mode "steep"'),
    ("options: params before kernel", dict(params=NAN_P, kernel="mmx"), None, ValueError,
     "vireon: params gap_extend_b is NaN"),
    ("a str is not a list of str", dict(), ("AC", "AG"), TypeError, "align(): incompatible"),
    ("items must be str", dict(), ([b"AC"], ["AG"]), TypeError, "align(): incompatible"),
]


@pytest.mark.parametrize("elem", ALIGNERS)
@pytest.mark.parametrize("case,kwargs,args,exc,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_in_order(elem, case, kwargs, args, exc, message):
    cls, _ = ALIGNERS[elem]
    kwargs = dict(kwargs)
    params = kwargs.pop("params", P)
    with pytest.raises(exc, match="^" + re.escape(message)):
        cls(params, **kwargs).align(*args)


def test_errors_of_several_workers_are_still_errors():
    # Which failing pair is reported depends on timing; there is never a result.
    a = ["ACGT"] * 40
    b = ["ACGT"] * 40
    b[5], b[30] = "ACGX", "XXXX"
    with pytest.raises(ValueError, match=r"^vireon: pair (5|30), sequence b"):
        v.BatchAligner(P, n_threads=8).align(a, b)


def test_aligned_b_is_not_read_without_aligned_a():
    r = v.BatchAligner(P).align(["ACGT"], ["AGT"], [], ["whatever", "count"])
    assert r.scores[0] == v.nw_score_affine("ACGT", "AGT", P)


@pytest.mark.parametrize("elem", ALIGNERS)
def test_empty_lists(elem):
    cls, _ = ALIGNERS[elem]
    for band in [0, 5]:
        for workers in [0, 1, 8]:
            r = cls(P, band=band, grad_mode="soft", n_threads=workers).align([], [])
            assert r.scores.shape == (0,) and r.scores.dtype == np.float64
            assert not fields(r.grad).any()
            assert r.grad.matrix.alphabet == P.matrix.alphabet
    assert cls(P).align([], [], [], []).scores.size == 0


# ----------------------------------------------------------------------- objects


def test_result_grad_is_one_object_that_keeps_the_result_alive():
    r = v.BatchAligner(P, grad_mode="soft").align(["GATTACA", "ACGT"], ["GATCACA", "AGT"])
    assert r.grad is r.grad
    g = r.grad
    want = fields(g).copy()
    del r
    gc.collect()
    # new results and arrays may reuse freed memory; the gradient must not be among it
    junk = [v.BatchAligner(P).align(["ACGTACGT"] * 20, ["TTTT"] * 20) for _ in range(5)]
    assert np.array_equal(fields(g), want)
    assert junk[0].scores.shape == (20,)


def test_scores_are_fresh_copies():
    r = v.BatchAligner(P).align(["ACGT", "AC"], ["ACGT", "AG"])
    s = r.scores
    assert s is not r.scores
    s[0] = 123.0
    assert r.scores[0] != 123.0


def test_result_has_no_constructor_and_read_only_members():
    with pytest.raises(TypeError):
        v.BatchResult()
    r = v.BatchAligner(P).align(["AC"], ["AC"])
    with pytest.raises(AttributeError):
        r.scores = np.zeros(1)
    with pytest.raises(AttributeError):
        r.grad = P


def test_aligner_keeps_its_own_copy_of_the_params():
    p = dna_params()
    al = v.BatchAlignerDouble(p, grad_mode="hard")
    before = al.align(["GATTACA"], ["GCATTAC"]).scores
    p *= 3.0
    p.gap_open_a = 100.0
    del p
    gc.collect()
    assert np.array_equal(al.align(["GATTACA"], ["GCATTAC"]).scores, before)


def test_signatures_and_docstrings():
    for cls in (v.BatchAligner, v.BatchAlignerDouble):
        assert cls.__init__.__doc__.startswith(
            "__init__(self, params: vireon_ext.AlignParams, band: int = 0, gap_model: str = 'affine', "
            "mode: str = 'global', grad_mode: str = 'hard', n_threads: int = 1, kernel: str = 'auto')")
        assert "automatic diagonal" in cls.__init__.__doc__
        assert cls.align.__doc__.endswith(
            "Align N sequence pairs.  Returns a BatchResult with .scores and .grad.")
        assert "aligned_a: collections.abc.Sequence[str] = [], aligned_b: collections.abc.Sequence[str] = []" \
            in cls.align.__doc__
    assert v.BatchResult.scores.__doc__ == "Alignment scores, shape (N,)."
    assert v.BatchResult.grad.__doc__ == "Summed gradient over the batch as an AlignParams object."


def test_readme_example_runs(capsys):
    import pathlib

    readme = pathlib.Path(__file__).resolve().parent.parent / "README.md"
    if not readme.exists():
        pytest.skip("README.md is not next to the tests")
    section = readme.read_text().split("## Batch aligner", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    exec(compile(code, "README.md", "exec"), {})
    lines = capsys.readouterr().out.splitlines()
    # the values the example's comments promise
    assert lines[0] == "[11.  8. 10.]" and lines[1] == "-3.0"

"""One-shot scoring and gradient functions, checked against a textbook Gotoh recurrence
written here (row-vectorised NumPy, max-plus for scores and log-sum-exp for log_Z), against
finite differences of log_Z, and against each other across precisions and kernels."""

import math
import random
import zlib

import numpy as np
import pytest

import vireon_ext as v

NEG = -math.inf

# base name -> (local, affine, kind, docstring)
BASES = {
    "nw_score": (False, False, "score", "Needleman-Wunsch global alignment score (linear gap penalty)."),
    "sw_score": (True, False, "score", "Smith-Waterman local alignment score (linear gap penalty)."),
    "nw_score_affine": (False, True, "score", "Needleman-Wunsch global alignment score (affine gap penalty)."),
    "sw_score_affine": (True, True, "score", "Smith-Waterman local alignment score (affine gap penalty)."),
    "nw_grad": (False, False, "hard", "NW global: returns (score, AlignParams grad) — hard subgradient (linear gap)."),
    "sw_grad": (True, False, "hard", "SW local: returns (score, AlignParams grad) — hard subgradient (linear gap)."),
    "nw_affine_grad": (False, True, "hard", "NW global: returns (score, AlignParams grad) — hard subgradient (affine gap)."),
    "sw_affine_grad": (True, True, "hard", "SW local: returns (score, AlignParams grad) — hard subgradient (affine gap)."),
    "nw_soft_grad": (False, False, "soft", "NW global: returns (log_Z, AlignParams grad) — soft gradient (linear gap)."),
    "sw_soft_grad": (True, False, "soft", "SW local: returns (log_Z, AlignParams grad) — soft gradient (linear gap)."),
    "nw_affine_soft_grad": (False, True, "soft", "NW global: returns (log_Z, AlignParams grad) — soft gradient (affine gap)."),
    "sw_affine_soft_grad": (True, True, "soft", "SW local: returns (log_Z, AlignParams grad) — soft gradient (affine gap)."),
}
FUNCS = list(BASES) + [b + "_double" for b in BASES]
SCORE_BY_MODEL = {(l, a): name for name, (l, a, kind, _) in BASES.items() if kind == "score"}
HARD_BY_MODEL = {(l, a): name for name, (l, a, kind, _) in BASES.items() if kind == "hard"}
SOFT_BY_MODEL = {(l, a): name for name, (l, a, kind, _) in BASES.items() if kind == "soft"}
MODELS = [(False, False), (True, False), (False, True), (True, True)]


def seed(*parts):
    # str hashes change from run to run; a checksum keeps the random problems fixed
    return zlib.crc32(repr(parts).encode())


def info(name):
    return BASES[name[: -len("_double")] if name.endswith("_double") else name]


# --------------------------------------------------------------------------- reference


def band_geometry(g, bw, m, n, local=False):
    """Row windows (computed interior cells), row spans, the column-0 border rows and the
    row-0 border extent of a band of half-width bw around guide g."""

    def last(i):
        if i == m:
            return min(n, g[i] + bw) if local else n
        # a path may leave row i by a vertical step at g[i+1], even at half-width 0
        return min(n, max(g[i] + bw, g[i + 1] - 1 + max(bw, 1)))

    windows = [None] + [(max(1, g[i] - bw), last(i)) for i in range(1, m + 1)]
    spans = [(max(0, g[i] - bw), last(i)) for i in range(m + 1)]
    c = 0
    while c < m and g[c + 1] <= bw:
        c += 1
    return windows, spans, c, last(0)


def diagonal_guide(m, n):
    if m == 0:
        return [0]
    return [math.floor(n * i / m + 0.5) for i in range(m + 1)]


def reference(a, b, S, gaps, local, affine, soft, guide=None, bw=None):
    """Viterbi score (soft=False) or log_Z (soft=True) of a three-state recurrence on
    index lists a, b. The linear model is the affine one with zero open costs. guide=None
    and bw=None: full tables; otherwise only the band cells are computed."""
    goa, gea, gob, geb = gaps
    if not affine:
        goa = gob = 0.0
    m, n = len(a), len(b)
    if bw is None:
        windows = [None] + [(1, n)] * m
        spans = [(0, n)] * (m + 1)
        c, last0 = m, n
    else:
        windows, spans, c, last0 = band_geometry(guide, bw, m, n, local)

    if soft:
        comb, accum = np.logaddexp, np.logaddexp.accumulate
    else:
        comb, accum = np.maximum, np.maximum.accumulate

    def comb3(x, y, z):
        return comb(comb(x, y), z)

    k = np.arange(n + 1, dtype=float)
    M = np.full(n + 1, NEG)
    X = np.full(n + 1, NEG)
    Y = np.full(n + 1, NEG)
    if local:
        M[:] = 0.0
    else:
        M[0] = 0.0
        Y[1 : last0 + 1] = -(k[1 : last0 + 1] * gea + goa)

    def row_total(i, M, X, Y):
        # soft local: every span cell counts; hard local: the best window cell
        lo, hi = spans[i] if soft else (windows[i] if i > 0 else (0, -1))
        if lo > hi:
            return NEG
        vals = comb3(M[lo : hi + 1], X[lo : hi + 1], Y[lo : hi + 1])
        return float(np.logaddexp.reduce(vals) if soft else vals.max())

    total = row_total(0, M, X, Y) if local else NEG
    for i in range(1, m + 1):
        lo, hi = windows[i]
        s = S[a[i - 1], b]
        nM = np.full(n + 1, NEG)
        nX = np.full(n + 1, NEG)
        nY = np.full(n + 1, NEG)
        with np.errstate(invalid="ignore"):
            nM[1:] = comb3(M[:-1], X[:-1], Y[:-1]) + s
            if local:
                nM[1:] = comb(nM[1:], 0.0)
            nX[1:] = comb3(M[1:] - gob - geb, X[1:] - geb, Y[1:] - gob - geb)
        if local:
            nM[0] = 0.0
        elif i <= c:
            nX[0] = -(i * geb + gob)
        outside = np.ones(n + 1, dtype=bool)
        outside[lo : hi + 1] = False
        outside[0] = False
        nM[outside] = NEG
        nX[outside] = NEG
        # Y[j] = comb over k < j of (M or X at k) - open - (j - k) * extend, along the row
        T = comb(nM, nX)
        if lo > 1:
            T[0] = NEG  # column 0 does not touch the window
        C = accum(T + k * gea)
        nY[1:] = C[:-1] - goa - k[1:] * gea
        outside[0] = True
        nY[outside] = NEG
        M, X, Y = nM, nX, nY
        if local:
            t = row_total(i, M, X, Y)
            total = comb(total, t) if soft else max(total, t)
    if local:
        return total if soft else max(0.0, total)
    return float(comb3(M[n], X[n], Y[n]))


# --------------------------------------------------------------------------- problems


def quarter_params(rng, symbols="ACGT"):
    """Scores and costs in quarters: every sum is exact in float, so float and double
    engines must both equal the reference exactly."""
    N = len(symbols)
    S = np.array([[rng.randint(-8, 12) / 4 for _ in range(N)] for _ in range(N)])
    gaps = (rng.randint(0, 12) / 4, rng.randint(1, 8) / 4, rng.randint(0, 12) / 4, rng.randint(1, 8) / 4)
    return S, gaps, v.AlignParams(S, symbols, *gaps)


def real_params(rng, symbols="ACGT", scale=1.0):
    N = len(symbols)
    S = np.array([[rng.uniform(-1.5, 2.5) * scale for _ in range(N)] for _ in range(N)])
    gaps = tuple(rng.uniform(0.05, 1.5) * scale for _ in range(4))
    return S, gaps, v.AlignParams(S, symbols, *gaps)


def random_seq(rng, n, symbols="ACGT"):
    return "".join(rng.choice(symbols) for _ in range(n))


def random_alignment(rng, sa, sb):
    """Two gapped strings spelling sa and sb along a random path."""
    i = j = 0
    ra, rb = [], []
    while i < len(sa) or j < len(sb):
        moves = []
        if i < len(sa) and j < len(sb):
            moves += ["M", "M"]
        if i < len(sa):
            moves.append("X")
        if j < len(sb):
            moves.append("Y")
        mv = rng.choice(moves)
        if mv == "M":
            ra.append(sa[i]); rb.append(sb[j]); i += 1; j += 1
        elif mv == "X":
            ra.append(sa[i]); rb.append("-"); i += 1
        else:
            ra.append("-"); rb.append(sb[j]); j += 1
    return "".join(ra), "".join(rb)


def codes(s, symbols="ACGT"):
    return [symbols.index(c) for c in s]


def banded_cases(rng, sa, sb):
    """(band, aligned_a, aligned_b, guide, bw) for the reference: around a given path,
    around the diagonal, and a band that covers the whole table."""
    m, n = len(sa), len(sb)
    al_a, al_b = random_alignment(rng, sa, sb)
    guide = v.guide_j_from_aligned(al_a, al_b)
    bw = rng.randint(0, 3)
    yield bw, al_a, al_b, guide, bw
    bw = rng.randint(1, 3)
    yield bw, "", "", diagonal_guide(m, n), bw
    yield m + n + 1, "", "", None, None


def value_of(result):
    return result[0] if isinstance(result, tuple) else result


def grad_dot(g, S, gaps):
    d = g.to_dict()
    return float(
        np.sum(d["matrix"] * S)
        + d["gap_open_a"] * gaps[0]
        + d["gap_extend_a"] * gaps[1]
        + d["gap_open_b"] * gaps[2]
        + d["gap_extend_b"] * gaps[3]
    )


def same_grad(g1, g2):
    d1, d2 = g1.to_dict(), g2.to_dict()
    return d1["alphabet"] == d2["alphabet"] and np.array_equal(d1["matrix"], d2["matrix"]) and all(
        d1[k] == d2[k] for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")
    )


# --------------------------------------------------------------------------- API surface


def test_registration_order():
    names = [k for k in vars(v) if not k.startswith("_")]
    presets = ["DNA", "DNA_N", "RNA", "RNA_N", "PROTEIN", "PROTEIN_X", "PROTEIN_UO", "PROTEIN_UOX",
               "NCBI_PROTEIN", "IUPAC_DNA"]
    expected = ["Alphabet"] + presets + [
        "SubstMatrix",
        "AlignParams",
        "compiled_with",
        "simd_isa",
        "available_isa_levels",
        "get_isa_level",
        "set_isa_level",
        "guide_j_from_aligned",
    ] + FUNCS
    assert [n for n in names if n in expected] == expected


@pytest.mark.parametrize("name", FUNCS)
def test_signature_and_docstring(name):
    fn = getattr(v, name)
    _, _, kind, doc = info(name)
    # the gradient functions' result type is spelled out, for the stubs and type checkers
    result = "float" if kind == "score" else "tuple[float, vireon_ext.AlignParams]"
    head, text = fn.__doc__.split("\n\n", 1)
    assert text == doc
    assert head == (
        f"{name}(seq_a: str, seq_b: str, params: vireon_ext.AlignParams, band: int = 0, "
        "aligned_a: str = '', aligned_b: str = '', kernel: str = 'auto') -> " + result
    )


def test_keywords_and_defaults():
    p = v.AlignParams(np.eye(4) * 2.0 - 1.0, "ACGT", 1.0, 0.5, 1.0, 0.5)
    for name in FUNCS:
        fn = getattr(v, name)
        plain = fn("ACGT", "AGT", p)
        kw = fn(seq_a="ACGT", seq_b="AGT", params=p, band=0, aligned_a="", aligned_b="", kernel="auto")
        assert value_of(plain) == value_of(kw)
        if info(name)[2] == "score":
            assert type(plain) is float
        else:
            assert type(plain) is tuple and len(plain) == 2
            assert type(plain[0]) is float and isinstance(plain[1], v.AlignParams)


def test_str_subclasses_convert_as_str():
    class Text(str):
        pass

    p = v.AlignParams(np.eye(4) * 2.0 - 1.0, "ACGT", 1.0, 0.5, 1.0, 0.5)
    for name in ("nw_score", "sw_affine_grad_double", "nw_affine_soft_grad"):
        fn = getattr(v, name)
        want = fn("ACGT", "AGT", p, band=1, aligned_a="ACGT", aligned_b="A-GT", kernel="auto")
        got = fn(Text("ACGT"), Text("AGT"), p, band=1, aligned_a=Text("ACGT"), aligned_b=Text("A-GT"),
                 kernel=Text("auto"))
        assert value_of(got) == value_of(want)


def test_compiled_with():
    text = v.compiled_with()
    assert type(text) is str and text == v.compiled_with()
    assert any(ch.isdigit() for ch in text) and text.split()[0] in ("GCC", "Clang", "MSVC")
    assert len(v.compiled_with.__doc__.split("\n\n", 1)[1].splitlines()) == 4


@pytest.mark.parametrize(
    "args",
    [
        (b"AC", "AC"),  # bytes are not str
        ("AC", None),
        ("AC", "AC", None),  # params None
        ("AC", "AC", "params"),
        ("AC", "AC", "P", 2**31),  # band outside 32 bits
        ("AC", "AC", "P", 1.0),
        ("AC", "AC", "P", 0, None),
    ],
)
def test_argument_types(args):
    p = v.AlignParams(np.eye(4), "ACGT")
    args = tuple(p if a == "P" else a for a in args)
    if len(args) == 2:
        args = args + (p,)
    for name in ("nw_score", "sw_affine_soft_grad_double"):
        with pytest.raises(TypeError):
            getattr(v, name)(*args)


# --------------------------------------------------------------------------- scores


@pytest.mark.parametrize("local, affine", MODELS)
@pytest.mark.parametrize("suffix", ["", "_double"])
def test_scores_match_reference(local, affine, suffix):
    rng = random.Random(seed(local, affine, suffix))
    fn = getattr(v, SCORE_BY_MODEL[(local, affine)] + suffix)
    for trial in range(40):
        S, gaps, p = quarter_params(rng)
        sa, sb = random_seq(rng, rng.randint(0, 9)), random_seq(rng, rng.randint(0, 9))
        a, b = codes(sa), codes(sb)
        want = reference(a, b, S, gaps, local, affine, soft=False)
        assert fn(sa, sb, p) == want, (sa, sb)
        for band, al_a, al_b, guide, bw in banded_cases(rng, sa, sb):
            want = reference(a, b, S, gaps, local, affine, soft=False, guide=guide, bw=bw)
            got = fn(sa, sb, p, band=band, aligned_a=al_a, aligned_b=al_b)
            assert got == want, (sa, sb, band, al_a, al_b)


@pytest.mark.parametrize("local, affine", MODELS)
def test_scores_with_rounding_match_reference(local, affine):
    # Costs that are not binary fractions: the float engine is close, the double one
    # agrees to the last bits of a different summation order.
    rng = random.Random(7 + 2 * local + affine)
    base = SCORE_BY_MODEL[(local, affine)]
    for trial in range(25):
        S, gaps, p = real_params(rng, "ACGTN")
        sa, sb = random_seq(rng, rng.randint(1, 30), "ACGTN"), random_seq(rng, rng.randint(1, 30), "ACGTN")
        a, b = codes(sa, "ACGTN"), codes(sb, "ACGTN")
        want = reference(a, b, S, gaps, local, affine, soft=False)
        assert getattr(v, base + "_double")(sa, sb, p) == pytest.approx(want, rel=1e-12, abs=1e-12)
        assert getattr(v, base)(sa, sb, p) == pytest.approx(want, rel=1e-5, abs=1e-4)


def test_guide_letters_are_ignored():
    # Only the gap pattern of the aligned strings reaches the engine.
    p = v.AlignParams(np.eye(4) * 2.0 - 1.0, "ACGT", 1.0, 0.5, 1.5, 0.25)
    for name in FUNCS:
        fn = getattr(v, name)
        r1 = fn("ACGT", "AGT", p, band=1, aligned_a="ACGT", aligned_b="A-GT")
        r2 = fn("ACGT", "AGT", p, band=1, aligned_a="xxxx", aligned_b="y-yy")
        assert value_of(r1) == value_of(r2)


def test_half_guide_and_negative_band_run_full_tables():
    rng = random.Random(3)
    S, gaps, p = quarter_params(rng)
    sa, sb = "ACGTTGCA", "AGTTCA"
    for name in FUNCS:
        fn = getattr(v, name)
        full = value_of(fn(sa, sb, p))
        # One aligned text alone is no guide (and its length is not compared).
        assert value_of(fn(sa, sb, p, aligned_a="AC-")) == full
        assert value_of(fn(sa, sb, p, aligned_b="A")) == full
        assert value_of(fn(sa, sb, p, band=-5)) == full
        # with a band, one aligned text alone leaves the diagonal guide
        diagonal = value_of(fn(sa, sb, p, band=1))
        assert value_of(fn(sa, sb, p, band=1, aligned_a="AC-")) == diagonal
        assert value_of(fn(sa, sb, p, band=1, aligned_b="A")) == diagonal


# Long global affine problems trace their path in linear memory beyond 512 rows: the exact
# carry (double) keeps the optimum, the prefix-max carry (float) may give a lower score
# summed along its path. Either way the hard gradient is the count along that path.
@pytest.mark.parametrize("m", [512, 513, 600])
def test_long_global_affine(m):
    rng = random.Random(m)
    S, gaps, p = quarter_params(rng)
    sa = random_seq(rng, m)
    sb = random_seq(rng, m - rng.randint(0, 40))
    want = reference(codes(sa), codes(sb), S, gaps, False, True, soft=False)
    assert v.nw_score_affine_double(sa, sb, p) == want
    score, g = v.nw_affine_grad_double(sa, sb, p)
    assert score == want and grad_dot(g, S, gaps) == want
    f_score = v.nw_score_affine(sa, sb, p)
    f_hard, f_grad = v.nw_affine_grad(sa, sb, p)
    assert f_hard == f_score and grad_dot(f_grad, S, gaps) == f_score
    if m <= 512:
        assert f_score == want
    else:
        assert f_score <= want


# --------------------------------------------------------------------------- gradients


@pytest.mark.parametrize("local, affine", MODELS)
@pytest.mark.parametrize("suffix", ["", "_double"])
def test_hard_gradient_pairs_with_params_to_the_score(local, affine, suffix):
    rng = random.Random(seed(11, local, affine, suffix))
    hard = getattr(v, HARD_BY_MODEL[(local, affine)] + suffix)
    score = getattr(v, SCORE_BY_MODEL[(local, affine)] + suffix)
    for trial in range(30):
        S, gaps, p = quarter_params(rng)
        sa, sb = random_seq(rng, rng.randint(0, 12)), random_seq(rng, rng.randint(0, 12))
        cases = [(0, "", "")] + [c[:3] for c in banded_cases(rng, sa, sb)]
        for band, al_a, al_b in cases:
            value, g = hard(sa, sb, p, band=band, aligned_a=al_a, aligned_b=al_b)
            assert value == score(sa, sb, p, band=band, aligned_a=al_a, aligned_b=al_b)
            if value == NEG:
                # the band holds no complete path, so there are no counts either
                assert same_grad(g, v.AlignParams(np.zeros((4, 4)), "ACGT"))
                continue
            assert grad_dot(g, S, gaps) == value
            d = g.to_dict()
            if not affine:
                assert d["gap_open_a"] == 0.0 and d["gap_open_b"] == 0.0
            # counts: matrix entries are non-negative integers, gap entries non-positive
            assert np.all(d["matrix"] >= 0) and np.all(d["matrix"] == np.round(d["matrix"]))
            if not local:
                # a global path consumes every symbol exactly once
                assert d["matrix"].sum() - d["gap_extend_b"] == len(sa)
                assert d["matrix"].sum() - d["gap_extend_a"] == len(sb)


def path_score(al_a, al_b, S, gaps, affine, symbols="ACGT"):
    """Score of one global alignment written as two gapped strings, column by column."""
    goa, gea, gob, geb = gaps
    total, prev = 0.0, "M"
    for x, y in zip(al_a, al_b):
        step = "Y" if x == "-" else ("X" if y == "-" else "M")
        if step == "M":
            total += S[symbols.index(x), symbols.index(y)]
        elif step == "X":
            total -= geb + (gob if affine and prev != "X" else 0.0)
        else:
            total -= gea + (goa if affine and prev != "Y" else 0.0)
        prev = step
    return total


GLOBAL_FUNCS = [n for n in FUNCS if not info(n)[0]]


@pytest.mark.parametrize(
    "sa, sb, band, al_a, al_b",
    [
        # the path ends with a horizontal run longer than the half-width
        ("AC", "ACGT", 1, "AC--", "ACGT"),
        ("A", "CC", 0, "A--", "-CC"),
        # the only alignment of an empty sequence: one run along row 0
        ("", "ACGT", 1, "----", "ACGT"),
        # half-width 0, a row left by a vertical step at the next row's entry column
        ("AT", "AG", 0, "A-T", "AG-"),
        ("ACGT", "CATG", 0, "-AC-GT", "CA-TG-"),
    ],
)
def test_band_holds_its_guide_path(sa, sb, band, al_a, al_b):
    # Cheap gaps make each given path the best one, so the Viterbi value is its score
    # (and the full-table value); log_Z sums over it and more.
    S = np.eye(4) * 2.0 - 1.0
    gaps = (0.0, 0.25, 0.0, 0.25)
    p = v.AlignParams(S, "ACGT", *gaps)
    for affine in (False, True):
        want = path_score(al_a, al_b, S, gaps, affine)
        for name in GLOBAL_FUNCS:
            if info(name)[1] != affine:
                continue
            fn = getattr(v, name)
            got = value_of(fn(sa, sb, p, band=band, aligned_a=al_a, aligned_b=al_b))
            if info(name)[2] == "soft":
                assert want <= got < math.inf, name
            else:
                assert got == want == value_of(fn(sa, sb, p)), name


@pytest.mark.parametrize("affine", [False, True])
def test_banded_value_is_at_least_the_guide_path(affine):
    # Random gapped strings at every half-width from 0: the band holds the path they spell,
    # so no Viterbi value and no log_Z falls below its score (quarters: exact sums).
    rng = random.Random(seed("guide path", affine))
    names = [n for n in GLOBAL_FUNCS if info(n)[1] == affine]
    for _ in range(60):
        S, gaps, p = quarter_params(rng)
        sa, sb = random_seq(rng, rng.randint(1, 9)), random_seq(rng, rng.randint(1, 9))
        al_a, al_b = random_alignment(rng, sa, sb)
        want = path_score(al_a, al_b, S, gaps, affine)
        for bw in range(4):
            for name in names:
                got = value_of(getattr(v, name)(sa, sb, p, band=bw, aligned_a=al_a, aligned_b=al_b))
                assert got >= want, (name, sa, sb, al_a, al_b, bw)
        full = value_of(getattr(v, names[0])(sa, sb, p))
        cover = value_of(getattr(v, names[0])(sa, sb, p, band=len(sa) + len(sb), aligned_a=al_a, aligned_b=al_b))
        assert cover == full


def test_local_hard_gradient_without_positive_cell():
    p = v.AlignParams(-np.ones((4, 4)), "ACGT", 1.0, 1.0, 1.0, 1.0)
    for name in ("sw_grad", "sw_affine_grad", "sw_grad_double", "sw_affine_grad_double"):
        value, g = getattr(v, name)("ACGT", "TGCA", p)
        assert value == 0.0 and same_grad(g, v.AlignParams(np.zeros((4, 4)), "ACGT"))


@pytest.mark.parametrize("local, affine", MODELS)
def test_soft_value_matches_reference_log_z(local, affine):
    rng = random.Random(23 + 2 * local + affine)
    soft = SOFT_BY_MODEL[(local, affine)]
    for trial in range(25):
        S, gaps, p = real_params(rng)
        sa, sb = random_seq(rng, rng.randint(0, 9)), random_seq(rng, rng.randint(0, 9))
        a, b = codes(sa), codes(sb)
        want = reference(a, b, S, gaps, local, affine, soft=True)
        for suffix in ("", "_double"):
            got = getattr(v, soft + suffix)(sa, sb, p)[0]
            assert got == pytest.approx(want, rel=1e-11, abs=1e-11)
        for band, al_a, al_b, guide, bw in banded_cases(rng, sa, sb):
            want = reference(a, b, S, gaps, local, affine, soft=True, guide=guide, bw=bw)
            got = getattr(v, soft + "_double")(sa, sb, p, band=band, aligned_a=al_a, aligned_b=al_b)[0]
            if want == NEG:
                assert got == NEG
            else:
                assert got == pytest.approx(want, rel=1e-11, abs=1e-11)


@pytest.mark.parametrize("local, affine", MODELS)
@pytest.mark.parametrize("banded", [False, True])
def test_soft_gradient_is_derivative_of_log_z(local, affine, banded):
    rng = random.Random(31 + 4 * local + 2 * affine + banded)
    fn = getattr(v, SOFT_BY_MODEL[(local, affine)] + "_double")
    h = 1e-5
    for trial in range(3):
        S, gaps, p = real_params(rng)
        sa, sb = random_seq(rng, rng.randint(3, 8)), random_seq(rng, rng.randint(3, 8))
        kw = {}
        log_z, g = fn(sa, sb, p)
        while banded:
            # a guide whose band holds complete paths (a long final gap run can leave the
            # corner cell outside a narrow band)
            al_a, al_b = random_alignment(rng, sa, sb)
            kw = dict(band=1, aligned_a=al_a, aligned_b=al_b)
            log_z, g = fn(sa, sb, p, **kw)
            if math.isfinite(log_z):
                break
        assert math.isfinite(log_z)

        def lz(S2, gaps2):
            return fn(sa, sb, v.AlignParams(S2, "ACGT", *gaps2), **kw)[0]

        d = g.to_dict()
        for r in range(4):
            for c in range(4):
                Sp, Sm = S.copy(), S.copy()
                Sp[r, c] += h
                Sm[r, c] -= h
                fd = (lz(Sp, gaps) - lz(Sm, gaps)) / (2 * h)
                assert d["matrix"][r, c] == pytest.approx(fd, abs=1e-6)
        for idx, key in enumerate(("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")):
            gp, gm = list(gaps), list(gaps)
            gp[idx] += h
            gm[idx] -= h
            fd = (lz(S, gp) - lz(S, gm)) / (2 * h)
            assert d[key] == pytest.approx(fd, abs=1e-6)


@pytest.mark.parametrize("base", [b for b, i in BASES.items() if i[2] == "soft"])
def test_float_soft_equals_double_twin(base):
    rng = random.Random(seed(base))
    for trial in range(15):
        S, gaps, p = real_params(rng)
        sa, sb = random_seq(rng, rng.randint(0, 20)), random_seq(rng, rng.randint(0, 20))
        cases = [(0, "", "")] + [c[:3] for c in banded_cases(rng, sa, sb)]
        for band, al_a, al_b in cases:
            lz_f, g_f = getattr(v, base)(sa, sb, p, band=band, aligned_a=al_a, aligned_b=al_b)
            lz_d, g_d = getattr(v, base + "_double")(sa, sb, p, band=band, aligned_a=al_a, aligned_b=al_b)
            assert lz_f == lz_d or (math.isnan(lz_f) and math.isnan(lz_d))
            assert same_grad(g_f, g_d)


# --------------------------------------------------------------------------- kernels


@pytest.mark.parametrize("name", FUNCS)
def test_every_kernel_gives_the_default_result(name):
    # Lengths around the lane and segment boundaries of the striped kernels.
    rng = random.Random(seed(name))
    levels = v.available_isa_levels()
    assert levels[0] == "scalar_fallback"
    for trial in range(6):
        S, gaps, p = real_params(rng)
        sa = random_seq(rng, rng.choice([1, 3, 4, 5, 7, 8, 9, 17, 33, 64]))
        sb = random_seq(rng, rng.choice([0, 1, 2, 4, 5, 8, 9, 16, 31, 65]))
        al_a, al_b = random_alignment(rng, sa, sb)
        for kw in ({}, dict(band=2), dict(band=1, aligned_a=al_a, aligned_b=al_b)):
            ref = getattr(v, name)(sa, sb, p, **kw)
            for level in levels + ["auto"]:
                got = getattr(v, name)(sa, sb, p, kernel=level, **kw)
                if isinstance(ref, tuple):
                    assert got[0] == ref[0] and same_grad(got[1], ref[1]), (level, kw)
                else:
                    assert got == ref, (level, kw)


def test_kernel_parity_beyond_the_hirschberg_cutoff():
    rng = random.Random(5)
    S, gaps, p = real_params(rng)
    sa, sb = random_seq(rng, 530), random_seq(rng, 517)
    for name in ("nw_affine_grad", "nw_affine_grad_double", "sw_affine_grad", "sw_affine_grad_double"):
        ref = getattr(v, name)(sa, sb, p, kernel="scalar_fallback")
        got = getattr(v, name)(sa, sb, p)
        assert got[0] == ref[0] and same_grad(got[1], ref[1])


# --------------------------------------------------------------------------- errors

UNKNOWN = (
    'vireon: unknown backend "Auto" — expected "auto", "scalar_fallback", "sse2", "avx2", '
    '"avx512" or "neon"'
)
UNAVAILABLE = (
    'vireon: backend "avx2" is not available on this CPU — expected "scalar_fallback", "auto", '
    'or a simd level this CPU runs (see available_isa_levels())'
)


@pytest.mark.parametrize(
    "seq_a, seq_b, band, al_a, al_b, kernel, message",
    [
        # each row has every later fault too: the first one in the order of checks wins
        ("AXG", "AZ", 0, "AC", "A", "Auto", "aligned strings must have equal length"),
        ("AXG", "AZ", 0, "A-", "A-", "Auto", "aligned strings have a column with two gaps"),
        ("AXG", "AZ", 0, "", "", "Auto",
         "vireon: character 'X' (0x58) at position 1 is not in alphabet \"ACGT\""),
        ("ACG", "AZ", 0, "", "", "Auto",
         "vireon: character 'Z' (0x5a) at position 1 is not in alphabet \"ACGT\""),
        ("acg", "A", 0, "", "", "auto",
         "vireon: character 'a' (0x61) at position 0 is not in alphabet \"ACGT\""),
        ("ACG", "AC", 0, "A", "A", "Auto", UNKNOWN),
        ("ACG", "AC", 0, "A", "A", "avx2", UNAVAILABLE),
        ("ACG", "AC", 0, "A", "A", "", 'vireon: unknown backend "" — expected'),
        # guides that do not describe the problem, after every other check
        ("ACG", "AC", 0, "A", "A", "auto", "vireon: guide_j has 2 entries, expected m+1 = 4"),
        ("ACG", "AC", 1, "ACG-", "ACGT", "auto", "vireon: aligned_b holds 4 symbols, expected n = 2"),
        ("ACG", "ACT", 1, "ACG", "AC-", "auto", "vireon: aligned_b holds 2 symbols, expected n = 3"),
        ("ACG", "ACT", 1, "AC-", "ACT", "auto", "vireon: guide_j has 3 entries, expected m+1 = 4"),
        ("ACG", "AC", -1, "ACG", "AC-", "auto", "vireon: band half-width must be >= 0, got -1"),
        ("ACG", "AC", 2**31 - 2, "", "", "auto",
         "vireon: band half-width 2147483646 plus length of sequence b 2 exceeds"),
    ],
)
def test_error_order_and_texts(seq_a, seq_b, band, al_a, al_b, kernel, message):
    p = v.AlignParams(np.eye(4), "ACGT", 1.0, 1.0, 1.0, 1.0)
    for name in FUNCS:
        with pytest.raises(ValueError) as err:
            getattr(v, name)(seq_a, seq_b, p, band=band, aligned_a=al_a, aligned_b=al_b, kernel=kernel)
        assert str(err.value).startswith(message), name


def test_every_level_this_cpu_cannot_run_is_refused():
    p = v.AlignParams(np.eye(4), "ACGT", 1.0, 1.0, 1.0, 1.0)
    runnable = v.available_isa_levels()
    missing = [lv for lv in ("sse2", "avx2", "avx512", "neon") if lv not in runnable]
    assert missing  # one build runs one vector level
    for level in missing:
        message = UNAVAILABLE.replace('"avx2"', f'"{level}"')
        for name in ("nw_score_affine", "sw_grad_double", "sw_affine_soft_grad"):
            with pytest.raises(ValueError) as err:
                getattr(v, name)("ACG", "AC", p, kernel=level)
            assert str(err.value) == message


def test_largest_band_that_fits_is_accepted():
    p = v.AlignParams(np.eye(4), "ACGT", 1.0, 1.0, 1.0, 1.0)
    assert v.nw_score("ACG", "AC", p, band=2**31 - 3) == v.nw_score("ACG", "AC", p)


# --------------------------------------------------------------------------- edge cases


@pytest.mark.parametrize("name", FUNCS)
def test_empty_sequences(name):
    local, affine, kind, _ = info(name)
    S = np.eye(4) * 2.0 - 1.0
    gaps = (1.5, 0.5, 2.0, 0.25)
    p = v.AlignParams(S, "ACGT", *gaps)
    fn = getattr(v, name)
    zero = v.AlignParams(np.zeros((4, 4)), "ACGT")
    for sa, sb, band in [("", "", 0), ("", "", 3), ("", "ACG", 0), ("ACGT", "", 0), ("", "ACG", 1), ("ACGT", "", 2)]:
        r = fn(sa, sb, p, band=band)
        want = reference(codes(sa), codes(sb), S, gaps, local, affine, soft=(kind == "soft"))
        if band > 0:
            g = diagonal_guide(len(sa), len(sb))
            want = reference(codes(sa), codes(sb), S, gaps, local, affine, soft=(kind == "soft"), guide=g, bw=band)
        assert value_of(r) == pytest.approx(want, rel=1e-12, abs=0), (sa, sb, band)
        if sa == sb == "":
            assert value_of(r) == 0.0
            if kind != "score":
                assert same_grad(r[1], zero)
        if kind == "hard" and not local and band == 0 and (sa or sb):
            d = r[1].to_dict()
            assert not d["matrix"].any()
            if sb:  # a run of len(sb) horizontal steps
                assert d["gap_extend_a"] == -3.0 and d["gap_extend_b"] == 0.0
                assert d["gap_open_a"] == (-1.0 if affine else 0.0)
            else:
                assert d["gap_extend_b"] == -4.0 and d["gap_extend_a"] == 0.0
                assert d["gap_open_b"] == (-1.0 if affine else 0.0)
        if local and kind != "soft":
            assert value_of(r) == 0.0


def test_linear_global_empty_a_matches_closed_form():
    p = v.AlignParams(np.eye(4), "ACGT", 9.0, 0.3, 9.0, 0.7)
    assert v.nw_score_double("", "ACGTA", p) == -5 * 0.3
    assert v.nw_score("", "ACGTA", p) == float(np.float32(-(np.float32(5) * np.float32(0.3))))
    assert v.nw_grad_double("AC", "", p)[0] == -2 * 0.7


def test_gradients_are_independent_objects():
    p = v.AlignParams(np.eye(4) * 2.0 - 1.0, "ACGT", 1.0, 0.5, 1.0, 0.5)
    before = p.to_dict()
    for name in [n for n in FUNCS if info(n)[2] != "score"]:
        fn = getattr(v, name)
        _, g1 = fn("ACGTAC", "AGTC", p)
        _, g2 = fn("ACGTAC", "AGTC", p)
        assert g1 is not g2 and same_grad(g1, g2)
        snapshot = g2.to_dict()
        g1.gap_open_a = 123.0
        g1 += g1
        assert g2.to_dict()["gap_open_a"] == snapshot["gap_open_a"]
        assert same_grad(g2, fn("ACGTAC", "AGTC", p)[1])
        # the gradient is over the params' own alphabet: arithmetic with params works
        step = p + g2
        back = step - g2
        assert np.allclose(back.to_dict()["matrix"], p.to_dict()["matrix"])
    after = p.to_dict()
    assert np.array_equal(before["matrix"], after["matrix"])
    assert all(before[k] == after[k] for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"))


def test_protein_alphabet():
    rng = random.Random(99)
    S, gaps, p = quarter_params(rng, v.PROTEIN.symbols)
    sa = random_seq(rng, 25, v.PROTEIN.symbols)
    sb = random_seq(rng, 19, v.PROTEIN.symbols)
    for local, affine in MODELS:
        want = reference(codes(sa, v.PROTEIN.symbols), codes(sb, v.PROTEIN.symbols), S, gaps, local, affine, soft=False)
        for suffix in ("", "_double"):
            assert getattr(v, SCORE_BY_MODEL[(local, affine)] + suffix)(sa, sb, p) == want


# --------------------------------------------------------------------------- unusable parameters

GAP_FIELDS = ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")


def params_with(field, value):
    S = np.eye(4) * 2.0 - 1.0
    gaps = dict(zip(GAP_FIELDS, (1.0, 0.5, 1.5, 0.25)))
    if field == "matrix":
        S[1, 2] = value
    else:
        gaps[field] = value
    return v.AlignParams(S, "ACGT", *(gaps[k] for k in GAP_FIELDS))


@pytest.mark.parametrize(
    "field, value, message",
    [("matrix", math.nan, "vireon: params matrix[1][2] ('C', 'G') is NaN"),
     ("matrix", math.inf, "vireon: params matrix[1][2] ('C', 'G') is +inf")]
    + [(f, math.nan, f"vireon: params {f} is NaN") for f in GAP_FIELDS]
    + [(f, -math.inf, f"vireon: params {f} is -inf") for f in GAP_FIELDS],
)
def test_unusable_params_are_refused(field, value, message):
    # A NaN would be dropped by the Viterbi fills and poison the soft passes; an infinite
    # reward makes every score infinite.  Refused on every path, before anything else.
    p = params_with(field, value)
    for name in FUNCS:
        fn = getattr(v, name)
        for kw in ({}, dict(band=1), dict(band=1, aligned_a="AC-G", aligned_b="A-CG")):
            with pytest.raises(ValueError) as err:
                fn("ACGX", "ACG", p, kernel="nope", **kw)
            assert str(err.value).startswith(message), (name, kw)


@pytest.mark.parametrize(
    "field, value", [("matrix", -math.inf)] + [(f, math.inf) for f in GAP_FIELDS]
)
def test_forbidding_values_stay_allowed(field, value):
    # -inf scores and +inf gap costs forbid a pair or a gap; "CG" still aligns without it.
    p = params_with(field, value)
    for name in FUNCS:
        r = getattr(v, name)("ACGT", "ACGT", p)
        assert math.isfinite(value_of(r)), name

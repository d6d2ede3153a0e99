"""Parameters no alignment can use (NaN, a +inf score, a -inf gap cost) are refused by every
object entry point, with the message of the one-shot functions; forbidding values stay allowed.
Fills in float also refuse values beyond the float range and parameters whose sums along a
path could pass it; their double twins take them."""
import math

import numpy as np
import pytest

import vireon_ext as v

GAP_FIELDS = ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")
BAD = ([("matrix", math.nan, "vireon: params matrix[1][2] ('C', 'G') is NaN"),
        ("matrix", math.inf, "vireon: params matrix[1][2] ('C', 'G') is +inf")]
       + [(f, math.nan, f"vireon: params {f} is NaN") for f in GAP_FIELDS]
       + [(f, -math.inf, f"vireon: params {f} is -inf") for f in GAP_FIELDS])
FORBIDDING = [("matrix", -math.inf)] + [(f, math.inf) for f in GAP_FIELDS]
FLOAT, DOUBLE = "float", "double"
BOTH = (FLOAT, DOUBLE)
SEQ_A, SEQ_B = "ACGTA", "AGTA"          # every entry point's longest problem: m + n = 9


def params_with(field=None, value=None):
    S = np.eye(4) * 2.0 - 1.0
    gaps = dict(zip(GAP_FIELDS, (1.0, 0.5, 1.5, 0.25)))
    if field == "matrix":
        S[1, 2] = value
    elif field is not None:
        gaps[field] = value
    return v.AlignParams(S, "ACGT", *(gaps[k] for k in GAP_FIELDS))


VITERBI_KINDS = ("score", "score_affine", "grad", "affine_grad")
SOFT_KINDS = ("soft_grad", "affine_soft_grad")


def one_shot_calls(p, precisions=BOTH, kinds=VITERBI_KINDS + SOFT_KINDS):
    for precision in precisions:
        suffix = "_double" if precision == DOUBLE else ""
        for mode in ("nw", "sw"):
            for kind in kinds:
                fn = getattr(v, f"{mode}_{kind}{suffix}")
                for band in (0, 2):
                    def call(fn=fn, band=band):
                        r = fn(SEQ_A, SEQ_B, p, band)
                        return r if isinstance(r, float) else r[0]
                    yield f"{fn.__name__}(band={band})", call


def aligner_calls(p, precisions=BOTH, grad_modes=("none", "hard", "soft")):
    for precision in precisions:
        cls = v.BatchAligner if precision == FLOAT else v.BatchAlignerDouble
        for gap_model in ("linear", "affine"):
            for grad_mode in grad_modes:
                yield f"{cls.__name__}({gap_model}, {grad_mode})", (
                    lambda cls=cls, gm=gap_model, g=grad_mode:
                    list(cls(p, gap_model=gm, grad_mode=g).align(["ACGT", SEQ_A], ["AGT", SEQ_B])
                         .scores))


def pair_calls(p, precisions=BOTH):
    good = params_with()
    for precision in precisions:
        cls = v.SeqPair if precision == FLOAT else v.SeqPairDouble
        for gap_model in ("linear", "affine"):
            for mode in ("global", "local"):
                def make(grad_mode="hard", params=p, cls=cls, gm=gap_model, mode=mode):
                    pair = cls(SEQ_A, SEQ_B, params, gap_model=gm, mode=mode,
                               grad_mode=grad_mode)
                    pair.alloc_dp()
                    return pair

                def align_full(make=make):
                    pair = make()
                    pair.align_full()
                    return pair.score
                tag = f"{cls.__name__}({gap_model}, {mode})"
                yield tag + ".align_full", align_full
                yield tag + ".score_and_grad soft", lambda make=make: make("soft").score_and_grad()[0]

                def realign(make=make, p=p):
                    pair = make(params=good)
                    pair.align_full()
                    pair.set_params(p)
                    pair.realign_banded(2)
                    return pair.score
                yield tag + ".realign_banded after set_params", realign

                def in_place(make=make, p=p):
                    # Values changed in place after binding are caught at the next alignment.
                    q = params_with()
                    pair = make(params=q)
                    pair.align_full()
                    bad = p.to_dict()
                    q.matrix = p.matrix
                    for f in GAP_FIELDS:
                        setattr(q, f, bad[f])
                    pair.align_full()
                    return pair.score
                yield tag + ".align_full after in-place change", in_place


def batch_calls(p, precisions=BOTH):
    good = params_with()
    for precision in precisions:
        cls = v.SeqPairBatch if precision == FLOAT else v.SeqPairBatchDouble

        def make(params, grad_mode="hard", cls=cls):
            batch = cls(n_threads=3)
            batch.add_many([SEQ_A, "CGT", "TTA"], [SEQ_B, "CG", "TA"], params,
                           grad_mode=grad_mode)
            return batch
        name = cls.__name__

        def align_full(make=make, p=p):
            batch = make(p)
            batch.alloc_dp()
            return batch.align_full()
        yield name + ".align_full", align_full
        yield name + ".score_and_grad", lambda make=make: make(p, "soft").score_and_grad()

        def after_set_params(make=make, p=p):
            batch = make(good)
            batch.score_and_grad()
            batch.set_params(p)
            return batch.banded_grad(2)
        yield name + ".banded_grad after set_params", after_set_params

        def realign_after_set_params(make=make, p=p):
            batch = make(good)
            batch.alloc_dp()
            batch.align_full()
            batch.set_params(p)
            return batch.realign_banded(2)
        yield name + ".realign_banded after set_params", realign_after_set_params


ENTRY_POINTS = [aligner_calls, pair_calls, batch_calls]


@pytest.mark.parametrize("field, value, message", BAD)
def test_unusable_params_are_refused(field, value, message):
    p = params_with(field, value)
    for entry in ENTRY_POINTS:
        for name, call in entry(p):
            with pytest.raises(ValueError) as err:
                call()
            assert str(err.value).startswith(message), name


@pytest.mark.parametrize("field, value", FORBIDDING)
def test_forbidding_values_stay_allowed(field, value):
    p = params_with(field, value)
    for entry in ENTRY_POINTS:
        for name, call in entry(p):
            call()


F32_MAX = float(np.finfo(np.float32).max)
ROUNDS_TO_INF = 2.0 ** 128 - 2.0 ** 103      # halfway to 2^128: the first double float() makes inf
BEYOND = "beyond the float range, a float fill rounds it to "
ALONG = "along a path of m + n = "


def field_text(field):
    return "matrix[1][2] ('C', 'G')" if field == "matrix" else field


FLOAT_RANGE = (
    [("matrix", x, BEYOND + "+inf") for x in (1e39, ROUNDS_TO_INF, 1e300)]
    + [(f, -1e39, BEYOND + "-inf") for f in GAP_FIELDS]
    # Values that fit (the first rounds to the largest float), or that would silently become
    # a forbidden pair or gap, where sums along the problems' paths could pass the range.
    + [("matrix", x, ALONG) for x in (float(np.nextafter(ROUNDS_TO_INF, 0)), 3e37, -1e39)]
    + [("gap_extend_b", -3e37, ALONG), ("gap_open_a", 3e37, ALONG), ("gap_extend_a", 1e39, ALONG)])


def float_fill_calls(p, precision):
    """Every entry point that runs a Viterbi fill, in the given precision."""
    return [*one_shot_calls(p, (precision,), VITERBI_KINDS),
            *aligner_calls(p, (precision,), ("none", "hard")),
            *pair_calls(p, (precision,)), *batch_calls(p, (precision,))]


def soft_only_calls(p, precision):
    """The entry points that compute in double whatever the class: soft one-shot functions
    and the soft aligner."""
    return [*one_shot_calls(p, (precision,), SOFT_KINDS),
            *aligner_calls(p, (precision,), ("soft",))]


@pytest.mark.parametrize("field, value, reason", FLOAT_RANGE)
def test_float_fills_refuse_what_float_cannot_hold(field, value, reason):
    p = params_with(field, value)
    message = f"vireon: params {field_text(field)} is {value!r}: {reason}"
    for name, call in float_fill_calls(p, FLOAT):
        with pytest.raises(ValueError) as err:
            call()
        text = str(err.value)
        assert text.startswith(message), (name, text)
        assert text.endswith("use the double twin (a _double function, SeqPairDouble, "
                             "SeqPairBatchDouble or BatchAlignerDouble)"), (name, text)
    for name, call in float_fill_calls(p, DOUBLE) + soft_only_calls(p, DOUBLE):
        assert np.all(np.isfinite(call())), name
    # Soft passes run in double at both precisions: nothing to refuse, the same values.
    floats, doubles = soft_only_calls(p, FLOAT), soft_only_calls(p, DOUBLE)
    for (name, f), (_, d) in zip(floats, doubles):
        assert f() == d(), name


def largest_allowed(steps):
    """The largest step size the float refusal lets through for paths of `steps` steps."""
    x = F32_MAX / (4.0 * steps)
    while 4.0 * steps * x > F32_MAX:
        x = np.nextafter(x, 0.0)
    while 4.0 * steps * np.nextafter(x, math.inf) <= F32_MAX:
        x = np.nextafter(x, math.inf)
    return float(x)


def rewards(x):
    """Every step a reward of size x: scores x, each gap side's open and extend -x/2."""
    return v.AlignParams(np.full((4, 4), x), "ACGT", *([-x / 2] * 4))


def test_float_limit_is_safe_up_to_its_edge():
    # m + n = 9 for the longest problem of every entry point; shorter ones have more room.
    edge = largest_allowed(len(SEQ_A) + len(SEQ_B))
    p = rewards(edge)
    for (name, f), (_, d) in zip(float_fill_calls(p, FLOAT), float_fill_calls(p, DOUBLE)):
        got, want = np.asarray(f()), np.asarray(d())
        assert np.all(np.isfinite(got)), name
        np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=name)
    over = rewards(float(np.nextafter(edge, math.inf)))
    for name, call in float_fill_calls(over, FLOAT):
        with pytest.raises(ValueError, match="along a path of m"):
            call()
    # A long pair, past the linear-memory cutoff and across many vector segments: its best
    # path alternates gap openings, each step worth the full step size, so the sum is the
    # bound's own worst case.
    R = np.random.RandomState(5)
    a, b = ("".join(R.choice(list("ACGT"), k)) for k in (600, 700))
    p = rewards(largest_allowed(len(a) + len(b)))
    for fn in ("nw_score_affine", "nw_affine_grad", "sw_score_affine", "nw_score"):
        got, want = getattr(v, fn)(a, b, p), getattr(v, fn + "_double")(a, b, p)
        got, want = (got, want) if isinstance(got, float) else (got[0], want[0])
        assert math.isfinite(got) and got == pytest.approx(want, rel=1e-3), fn
    scores = v.BatchAligner(p, grad_mode="none").align([a], [b]).scores
    assert scores[0] == pytest.approx(v.nw_score_affine_double(a, b, p), rel=1e-3)


def test_float_limit_counts_the_problem():
    # Paths end with the sequences: the same values pass a shorter problem and an empty one.
    p = rewards(largest_allowed(3))
    assert math.isfinite(v.nw_score_affine("AC", "G", p))
    assert v.nw_score("", "", p) == 0.0
    with pytest.raises(ValueError, match="along a path of m \\+ n = 4 steps"):
        v.nw_score_affine("AC", "GT", p)
    aligner = v.BatchAligner(p)            # built fine: the problems are not known yet
    assert math.isfinite(aligner.align(["AC"], ["G"]).scores[0])
    with pytest.raises(ValueError, match="along a path of m \\+ n = 4 steps"):
        aligner.align(["AC", "A"], ["G", "CGT"])

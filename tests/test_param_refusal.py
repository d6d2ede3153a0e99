"""Parameters no alignment can use (NaN, a +inf score, a -inf gap cost) are refused by every
object entry point, with the message of the one-shot functions; forbidding values stay allowed."""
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


def params_with(field=None, value=None):
    S = np.eye(4) * 2.0 - 1.0
    gaps = dict(zip(GAP_FIELDS, (1.0, 0.5, 1.5, 0.25)))
    if field == "matrix":
        S[1, 2] = value
    elif field is not None:
        gaps[field] = value
    return v.AlignParams(S, "ACGT", *(gaps[k] for k in GAP_FIELDS))


def aligner_calls(p):
    for cls in (v.BatchAligner, v.BatchAlignerDouble):
        for gap_model in ("linear", "affine"):
            for grad_mode in ("none", "hard", "soft"):
                yield f"{cls.__name__}({gap_model}, {grad_mode})", (
                    lambda cls=cls, gm=gap_model, g=grad_mode:
                    cls(p, gap_model=gm, grad_mode=g).align(["ACGT"], ["AGT"]))


def pair_calls(p):
    good = params_with()
    for cls in (v.SeqPair, v.SeqPairDouble):
        for gap_model in ("linear", "affine"):
            for mode in ("global", "local"):
                def make(grad_mode="hard", params=p, cls=cls, gm=gap_model, mode=mode):
                    pair = cls("ACGTA", "AGTA", params, gap_model=gm, mode=mode,
                               grad_mode=grad_mode)
                    pair.alloc_dp()
                    return pair
                tag = f"{cls.__name__}({gap_model}, {mode})"
                yield tag + ".align_full", lambda make=make: make().align_full()
                yield tag + ".score_and_grad soft", lambda make=make: make("soft").score_and_grad()

                def realign(make=make, p=p):
                    pair = make(params=good)
                    pair.align_full()
                    pair.set_params(p)
                    pair.realign_banded(2)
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
                yield tag + ".align_full after in-place change", in_place


def batch_calls(p):
    good = params_with()
    for cls in (v.SeqPairBatch, v.SeqPairBatchDouble):
        def make(params, grad_mode="hard", cls=cls):
            batch = cls(n_threads=3)
            batch.add_many(["ACGTA", "CGT", "TTA"], ["AGTA", "CG", "TA"], params,
                           grad_mode=grad_mode)
            return batch
        name = cls.__name__

        def align_full(make=make, p=p):
            batch = make(p)
            batch.alloc_dp()
            batch.align_full()
        yield name + ".align_full", align_full
        yield name + ".score_and_grad", lambda make=make: make(p, "soft").score_and_grad()

        def after_set_params(make=make, p=p):
            batch = make(good)
            batch.score_and_grad()
            batch.set_params(p)
            batch.banded_grad(2)
        yield name + ".banded_grad after set_params", after_set_params

        def realign_after_set_params(make=make, p=p):
            batch = make(good)
            batch.alloc_dp()
            batch.align_full()
            batch.set_params(p)
            batch.realign_banded(2)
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

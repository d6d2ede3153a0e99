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


ENTRY_POINTS = [aligner_calls]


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

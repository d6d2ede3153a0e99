import pytest

import vireon_ext as v


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ("AC-G", "A-TG", [0, 1, 1, 3]),
        ("a-", "-b", [0, 0]),
        ("--", "ab", [0]),
        ("", "", [0]),
        ("A--", "ABC", [0, 1]),
        ("ACGT", "ACGT", [0, 1, 2, 3, 4]),
        ("AC--", "A-CG", [0, 1, 1]),
    ],
)
def test_guide_from_aligned(a, b, expected):
    got = v.guide_j_from_aligned(a, b)
    assert got == expected
    assert type(got) is list
    assert all(type(x) is int for x in got)


def test_guide_keywords_and_doc():
    assert v.guide_j_from_aligned(a_aligned="A-", b_aligned="AB") == [0, 1]
    doc = v.guide_j_from_aligned.__doc__
    assert "guide_j" in doc and "'-' marks gaps" in doc


@pytest.mark.parametrize(
    "a, b, message",
    [
        ("ab", "a", "aligned strings must have equal length"),
        ("", "x", "aligned strings must have equal length"),
        ("-", "-", "aligned strings have a column with two gaps"),
        ("A-C", "A-C", "aligned strings have a column with two gaps"),
    ],
)
def test_guide_errors(a, b, message):
    with pytest.raises(ValueError) as info:
        v.guide_j_from_aligned(a, b)
    assert str(info.value) == message


def test_guide_refuses_non_strings():
    with pytest.raises(TypeError):
        v.guide_j_from_aligned(b"AC", b"AC")
    with pytest.raises(TypeError):
        v.guide_j_from_aligned(None, "A")


# Guides and half-widths that cannot describe a band of the problem are refused before
# they reach a banded engine.
def _params():
    import numpy as np

    return v.AlignParams(np.eye(4) * 2.0 - 1.0, "ACGT", 1.0, 0.5, 1.0, 0.5)


@pytest.mark.parametrize(
    "a_al, b_al, band, message",
    [
        ("AC", "AC", 1, "vireon: guide_j has 3 entries, expected m+1 = 5"),
        ("A-CGT", "AAC-G", 1, "vireon: aligned_b holds 4 symbols, expected n = 2"),
        ("ACGT", "A---", 1, "vireon: aligned_b holds 1 symbols, expected n = 2"),
        ("ACGT", "AC--", -1, "vireon: band half-width must be >= 0, got -1"),
        ("", "", 2**31 - 1, "vireon: band half-width 2147483647 plus length of sequence b 2"),
    ],
)
@pytest.mark.parametrize("fn", ["nw_score", "sw_score_affine_double"])
def test_guide_validation_errors(fn, a_al, b_al, band, message):
    with pytest.raises(ValueError) as info:
        getattr(v, fn)("ACGT", "AC", _params(), band=band, aligned_a=a_al, aligned_b=b_al)
    assert str(info.value).startswith(message)


def test_valid_guide_is_accepted():
    # Half-width 0 around the given path: two matches, then two gap steps of 0.5 in b.
    s = v.nw_score("ACGT", "AC", _params(), band=0, aligned_a="ACGT", aligned_b="AC--")
    assert s == 1.0

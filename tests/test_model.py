"""Python API of the model types, the presets and the ISA level functions."""
import os
import platform
import subprocess
import sys
import weakref

import numpy as np
import pytest

import vireon_ext as v

PROTEIN = "ACDEFGHIKLMNPQRSTVWY"
PRESETS = {
    "DNA": "ACGT",
    "DNA_N": "ACGTN",
    "RNA": "ACGU",
    "RNA_N": "ACGUN",
    "PROTEIN": PROTEIN,
    "PROTEIN_X": PROTEIN + "X",
    "PROTEIN_UO": PROTEIN + "UO",
    "PROTEIN_UOX": PROTEIN + "UOX",
    "NCBI_PROTEIN": "ARNDCQEGHILKMFPSTWYVBZX",
    "IUPAC_DNA": "ATGCSWRYKMBVHDN",
}
LEVEL0 = v.available_isa_levels()[1]   # this build's one vector level
EM = "\u2014"


def run_python(code, **env):
    """Runs code in a fresh interpreter (process-wide settings are read once) and returns stdout."""
    full_env = {k: val for k, val in os.environ.items() if not k.startswith("VIREON_")}
    full_env.update(env)
    out = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                         check=True)
    return out.stdout.strip()


def params(n=4, alphabet="ACGT", start=0.0, gaps=(0.0, 0.0, 0.0, 0.0)):
    m = np.arange(n * n, dtype=np.float64).reshape(n, n) + start
    return v.AlignParams(m, alphabet, *gaps), m


# ------------------------------------------------------------------ module and presets

def test_module_doc_and_presets():
    assert v.__doc__ and "\n" not in v.__doc__.strip()
    alphabet_attrs = sorted(k for k, val in vars(v).items() if isinstance(val, v.Alphabet))
    assert alphabet_attrs == sorted(PRESETS)
    for name, symbols in PRESETS.items():
        a = getattr(v, name)
        assert a.symbols == symbols
        assert a.size == len(a) == len(symbols)
        assert v.Alphabet.get(symbols) is a
    assert v.PROTEIN_X.size == 21


def test_alphabet_identity_and_equality():
    dna = v.Alphabet.get("ACGT")
    assert dna is v.DNA and dna == v.DNA
    assert v.Alphabet.get("TGCA") != v.DNA       # a reordering is another alphabet
    assert (v.DNA == 5) is False                   # operator declines, identity decides
    assert (v.DNA == "ACGT") is False
    assert repr(v.DNA) == 'Alphabet("ACGT")'
    with pytest.raises(TypeError):
        v.Alphabet()
    with pytest.raises(AttributeError):
        v.DNA.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(v.DNA)


def test_alphabet_get_keywords_and_string_conversion():
    class Text(str):
        pass

    assert v.Alphabet.get(symbols=Text("ACGT")) is v.DNA    # str subclasses are strings
    nul = v.Alphabet.get("A\x00C")                           # embedded NUL bytes are kept
    assert nul.size == 3 and nul.index_of("\x00") == 1
    for bad in (b"ACGT", 3, None, "\ud800"):                 # bytes, non-str, no UTF-8 form
        with pytest.raises(TypeError):
            v.Alphabet.get(bad)


@pytest.mark.parametrize("text, message", [
    ("-" * 128, "vireon: alphabet may have at most 127 symbols"),
    ("", "vireon: alphabet must be non-empty"),
    ("AA", 'vireon: duplicate symbol \'A\' in alphabet "AA"'),
    ("A-B", "vireon: '-' cannot be an alphabet symbol; it is reserved as the gap marker in aligned sequences"),
    ("Aé-A", "vireon: alphabet symbols must be ASCII; got a byte >= 0x80 (a non-ASCII character encoded as UTF-8?)"),
])
def test_alphabet_validation(text, message):
    with pytest.raises(ValueError) as e:
        v.Alphabet.get(text)
    assert str(e.value) == message


def test_alphabet_of_127_symbols():
    symbols = "".join(chr(c) for c in range(1, 128) if c != ord("-")) + "\x00"
    assert len(symbols) == 127
    assert v.Alphabet.get(symbols).size == 127


def test_encode_decode():
    assert v.DNA.encode("ACGT") == [0, 1, 2, 3]
    assert v.DNA.encode("") == []
    assert v.DNA.decode([3, 2, 1, 0]) == "TGCA"
    assert v.DNA.decode(()) == ""
    assert v.PROTEIN.decode(v.PROTEIN.encode("MKVLA")) == "MKVLA"
    assert v.DNA.index_of("G") == 2 and v.DNA.index_of("Z") == -1 and v.DNA.index_of("N") == -1
    assert v.DNA_N.contains("N") and not v.DNA.contains("N")
    for bad in ("GA", "é", "", b"A", 1):
        with pytest.raises(TypeError):
            v.DNA.index_of(bad)
        with pytest.raises(TypeError):
            v.DNA.contains(bad)


@pytest.mark.parametrize("text, message", [
    ("ACGX", "vireon: character 'X' (0x58) at position 3 is not in alphabet \"ACGT\""),
    ("acgt", "vireon: character 'a' (0x61) at position 0 is not in alphabet \"ACGT\""),
    # A non-ASCII character is a ValueError with its first byte escaped, not a UnicodeDecodeError.
    ("ACGé", "vireon: character '\\xc3' (0xc3) at position 3 is not in alphabet \"ACGT\""),
    ("AC\x00G", "vireon: character '\\x00' (0x00) at position 2 is not in alphabet \"ACGT\""),
])
def test_encode_errors(text, message):
    with pytest.raises(ValueError) as e:
        v.DNA.encode(text)
    assert str(e.value) == message


def _message(call):
    with pytest.raises(ValueError) as e:
        call()
    return str(e.value)


def _combine(x, y):
    return v.AlignParams(np.zeros((len(x), len(x))), x) + v.AlignParams(np.zeros((len(y), len(y))), y)


# Messages quote an alphabet's text with its unprintable bytes escaped as symbols are, so a
# NUL does not cut them short; a printable text (quotes and backslashes included) is quoted
# as it is.
@pytest.mark.parametrize("call, message", [
    (lambda: v.Alphabet.get("A\x00C").encode("G"),
     'vireon: character \'G\' (0x47) at position 0 is not in alphabet "A\\x00C"'),
    (lambda: v.Alphabet.get("\x00\x00"),
     'vireon: duplicate symbol \'\\x00\' in alphabet "\\x00\\x00"'),
    (lambda: v.Alphabet.get("\x1fA\x7fA"),
     'vireon: duplicate symbol \'A\' in alphabet "\\x1fA\\x7fA"'),
    (lambda: v.Alphabet.get("A\x00C").decode([3]),
     'vireon: index 3 at position 0 is out of range for alphabet "A\\x00C" of 3 symbols'),
    (lambda: v.SubstMatrix(np.zeros((2, 2)), "\x00C").score("G", "C"),
     'vireon: character \'G\' is not in alphabet "\\x00C"'),
    (lambda: _combine("\x00C", "AC"),
     'vireon: cannot combine matrices over different alphabets ("\\x00C" vs "AC")'),
    (lambda: v.BatchAligner(v.AlignParams(np.zeros((2, 2)), "A\x00")).align(["AG"], ["A"]),
     'vireon: pair 0, sequence a: character \'G\' at position 1 is not in alphabet "A\\x00"'),
    (lambda: v.Alphabet.get('A"\\').encode("G"),
     'vireon: character \'G\' (0x47) at position 0 is not in alphabet "A"\\"'),
    (lambda: v.Alphabet.get('Q"Q'), 'vireon: duplicate symbol \'Q\' in alphabet "Q"Q"'),
])
def test_messages_quote_alphabets_whole(call, message):
    assert _message(call) == message


def test_decode_errors():
    with pytest.raises(ValueError) as e:
        v.DNA.decode([0, 4])
    assert str(e.value) == 'vireon: index 4 at position 1 is out of range for alphabet "ACGT" of 4 symbols'
    for bad in ([256], [-1], ["A"], [1.5], "AC"):
        with pytest.raises(TypeError):
            v.DNA.decode(bad)


# ------------------------------------------------------------------ SubstMatrix

def test_subst_matrix_basics():
    m = np.arange(16, dtype=np.float64).reshape(4, 4)
    s = v.SubstMatrix(matrix=m, alphabet="ACGT")
    assert s.size == 4 and s.alphabet == "ACGT"
    assert s.score("C", "T") == 7.0 and s.score("T", "C") == 13.0   # rows are symbols of a
    out = s.to_matrix()
    assert out.dtype == np.float64 and out.shape == (4, 4) and out.flags.c_contiguous
    np.testing.assert_array_equal(out, m)
    out[0, 0] = 99.0
    assert s.to_matrix()[0, 0] == 0.0       # a fresh copy on every call
    m[1, 1] = 99.0
    assert s.to_matrix()[1, 1] == 5.0       # the constructor copied the values
    assert v.SubstMatrix(np.zeros((20, 20))).alphabet == PROTEIN


def test_subst_matrix_converts_array_layouts():
    m = np.arange(16, dtype=np.float64).reshape(4, 4)
    for arr in (np.asfortranarray(m), m.astype(np.int64), m.astype(np.float32), m.T.copy().T):
        np.testing.assert_array_equal(v.SubstMatrix(arr, "ACGT").to_matrix(), m)
    for bad in (m.ravel(), m[None], "ACGT"):
        with pytest.raises(TypeError):
            v.SubstMatrix(bad, "ACGT")


def test_subst_matrix_score_errors():
    s = v.SubstMatrix(np.zeros((4, 4)), "ACGT")
    for a, b in (("A", ""), ("AB", "C"), ("é", "C")):
        with pytest.raises(ValueError, match=r"^score\(\) expects single-character strings$"):
            s.score(a, b)
    with pytest.raises(ValueError) as e:
        s.score("X", "Z")
    assert str(e.value) == 'vireon: character \'X\' is not in alphabet "ACGT"'
    with pytest.raises(ValueError) as e:
        s.score("A", "Z")
    assert str(e.value) == 'vireon: character \'Z\' is not in alphabet "ACGT"'


# ------------------------------------------------------------------ AlignParams

@pytest.mark.parametrize("shape, alphabet, message", [
    ((3, 4), "ACG", "matrix must be square"),
    ((4, 4), "ACG", "alphabet length must match matrix size"),
    ((0, 0), "", "vireon: alphabet must be non-empty"),
    ((4, 4), "AC-T", "vireon: '-' cannot be an alphabet symbol; it is reserved as the gap marker in aligned sequences"),
])
def test_construction_errors(shape, alphabet, message):
    for cls in (v.SubstMatrix, v.AlignParams):
        with pytest.raises(ValueError) as e:
            cls(np.zeros(shape), alphabet)
        assert str(e.value) == message


def test_align_params_constructors():
    p = v.AlignParams(np.zeros((20, 20)))
    assert p.matrix.alphabet == PROTEIN
    assert (p.gap_open_a, p.gap_extend_a, p.gap_open_b, p.gap_extend_b) == (0.0, 0.0, 0.0, 0.0)
    q = v.AlignParams(matrix=np.eye(4), alphabet="ACGT", gap_open_a=1, gap_extend_a=2,
                      gap_open_b=3, gap_extend_b=4)
    assert (q.gap_open_a, q.gap_extend_a, q.gap_open_b, q.gap_extend_b) == (1.0, 2.0, 3.0, 4.0)
    r = v.AlignParams(v.SubstMatrix(np.eye(4), "ACGT"), 1.0)
    assert r.matrix.alphabet == "ACGT" and r.gap_open_a == 1.0 and r.gap_extend_b == 0.0
    r += q   # same interned alphabet object
    with pytest.raises(TypeError):
        v.AlignParams([[1.0]], "A")


def test_align_params_arithmetic_against_numpy():
    a, ma = params(start=0.5, gaps=(1.0, 2.0, 3.0, 4.0))
    b, mb = params(start=-7.25, gaps=(0.25, 0.5, 0.75, 1.0))
    cases = [
        (a + b, ma + mb, (1.25, 2.5, 3.75, 5.0)),
        (a - b, ma - mb, (0.75, 1.5, 2.25, 3.0)),
        (-a, -ma, (-1.0, -2.0, -3.0, -4.0)),
        (a * 3.0, ma * 3.0, (3.0, 6.0, 9.0, 12.0)),
        (2 * a, ma * 2, (2.0, 4.0, 6.0, 8.0)),
    ]
    for result, matrix, gaps in cases:
        assert isinstance(result, v.AlignParams)
        assert result is not a and result is not b
        np.testing.assert_array_equal(result.matrix.to_matrix(), matrix)
        assert (result.gap_open_a, result.gap_extend_a, result.gap_open_b, result.gap_extend_b) == gaps
    np.testing.assert_array_equal(a.matrix.to_matrix(), ma)   # operands unchanged
    zero = v.AlignParams(np.zeros((4, 4)), "ACGT")
    assert np.all(np.signbit((-zero).matrix.to_matrix()))      # sign flip gives -0.0


def test_in_place_operators_keep_identity():
    a, ma = params(gaps=(1.0, 1.0, 1.0, 1.0))
    b, mb = params(start=1.0)
    original = a
    a += b
    assert a is original
    a -= b
    a *= 0.5
    assert a is original
    np.testing.assert_array_equal(a.matrix.to_matrix(), ma * 0.5)
    assert a.gap_open_a == 0.5


def test_alphabet_mismatch_in_arithmetic():
    a, _ = params()
    t, _ = params(alphabet="TGCA")
    before = a.to_dict()["matrix"]
    for op in (lambda: a + t, lambda: a - t):
        with pytest.raises(ValueError) as e:
            op()
        assert str(e.value) == 'vireon: cannot combine matrices over different alphabets ("ACGT" vs "TGCA")'
    with pytest.raises(ValueError) as e:
        a += t
    assert str(e.value) == 'vireon: cannot combine matrices over different alphabets ("ACGT" vs "TGCA")'
    with pytest.raises(ValueError) as e:
        t -= a
    assert str(e.value) == 'vireon: cannot combine matrices over different alphabets ("TGCA" vs "ACGT")'
    np.testing.assert_array_equal(a.to_dict()["matrix"], before)
    for op in (lambda: a * "3", lambda: "3" * a, lambda: a + 1.0, lambda: a - None):
        with pytest.raises(TypeError):
            op()


def test_operators_take_their_arguments_by_name():
    a, ma = params(gaps=(1.0, 2.0, 3.0, 4.0))
    b, mb = params(start=1.0)
    assert v.DNA.__eq__(other=v.DNA) is True
    cases = [
        (a.__add__(other=b), ma + mb),
        (a.__sub__(other=b), ma - mb),
        (a.__mul__(x=2.0), ma * 2.0),
        (a.__rmul__(x=2.0), ma * 2.0),
    ]
    for result, matrix in cases:
        np.testing.assert_array_equal(result.matrix.to_matrix(), matrix)
    assert a.__iadd__(other=b) is a
    assert a.__isub__(other=b) is a
    assert a.__imul__(x=0.5) is a
    np.testing.assert_array_equal(a.matrix.to_matrix(), ma * 0.5)


def test_matrix_and_params_take_no_new_attributes():
    s = v.SubstMatrix(np.zeros((4, 4)), "ACGT")
    for obj in (s, v.AlignParams(s)):   # Alphabet is checked with its identity
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


def test_matrix_property():
    p, m = params(gaps=(1.0, 2.0, 3.0, 4.0))
    s1, s2 = p.matrix, p.matrix
    assert isinstance(s1, v.SubstMatrix) and s1 is not s2
    np.testing.assert_array_equal(s1.to_matrix(), m)
    p.matrix = v.SubstMatrix(np.full((4, 4), 2.0), "ACGT")   # equal text: the same alphabet
    np.testing.assert_array_equal(p.matrix.to_matrix(), np.full((4, 4), 2.0))
    assert p.gap_extend_b == 4.0
    with pytest.raises(ValueError) as e:
        p.matrix = v.SubstMatrix(np.zeros((4, 4)), "ACGU")
    assert str(e.value) == 'vireon: cannot assign a matrix over alphabet "ACGU" to params over "ACGT"'
    with pytest.raises(TypeError):
        p.matrix = np.zeros((4, 4))


def test_gap_properties():
    p, _ = params()
    p.gap_open_a = 3
    assert p.gap_open_a == 3.0 and isinstance(p.gap_open_a, float)
    p.gap_extend_a, p.gap_open_b, p.gap_extend_b = -1.5, 0.25, 1e300
    assert (p.gap_extend_a, p.gap_open_b, p.gap_extend_b) == (-1.5, 0.25, 1e300)
    with pytest.raises(TypeError):
        p.gap_open_a = "3"


def test_to_dict():
    p, m = params(gaps=(1.0, 2.0, 3.0, 4.0))
    d = p.to_dict()
    assert list(d) == ["matrix", "alphabet", "gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"]
    assert d["alphabet"] == "ACGT"
    assert [d[k] for k in list(d)[2:]] == [1.0, 2.0, 3.0, 4.0]
    assert all(type(d[k]) is float for k in list(d)[2:])
    assert d["matrix"].dtype == np.float64 and d["matrix"].shape == (4, 4)
    np.testing.assert_array_equal(d["matrix"], m)
    d["matrix"][0, 0] = 42.0
    assert p.to_dict()["matrix"][0, 0] == 0.0


def test_docstrings():
    assert v.Alphabet.symbols.__doc__ == "The symbol string, in index order."
    assert v.Alphabet.size.__doc__ == "Number of symbols, N."
    assert v.SubstMatrix.size.__doc__ == "Alphabet size N."
    assert v.SubstMatrix.alphabet.__doc__ == "Alphabet string (length N) defining row/column order."
    assert "Index of character `c`, or -1 if it is not in this alphabet." in v.Alphabet.index_of.__doc__
    assert "Return substitution score for the two given single-character strings." in v.SubstMatrix.score.__doc__
    assert "Export as an (N, N) float64 numpy array in alphabet order." in v.SubstMatrix.to_matrix.__doc__
    assert "The ISA level the striped affine kernel is currently dispatched to." in v.get_isa_level.__doc__
    assert v.available_isa_levels.__doc__.endswith(
        'The ISA levels this CPU can actually run, weakest first (e.g. ["scalar_fallback", "sse2", "avx2"]).')


# ------------------------------------------------------------------ ISA levels

@pytest.fixture
def restore_isa_level():
    before = v.get_isa_level()
    yield
    v.set_isa_level(before)


def test_available_levels():
    levels = v.available_isa_levels()
    assert levels == ["scalar_fallback", LEVEL0]
    # The one vector level is named after the architecture the module was built for.
    expected = {"x86_64": "sse2", "amd64": "sse2", "aarch64": "neon", "arm64": "neon"}
    assert LEVEL0 == expected[platform.machine().lower()]


def test_set_isa_level(restore_isa_level):
    v.set_isa_level("scalar_fallback")
    assert v.get_isa_level() == v.simd_isa() == "scalar_fallback"
    v.set_isa_level(level="auto")     # stores the best level, never "auto"
    assert v.get_isa_level() == LEVEL0
    v.set_isa_level(LEVEL0)
    assert v.simd_isa() == LEVEL0
    for name in {"sse2", "avx2", "avx512", "neon"} - {LEVEL0}:
        with pytest.raises(ValueError) as e:
            v.set_isa_level(name)
        assert str(e.value) == (
            f'vireon: backend "{name}" is not available on this CPU {EM} expected "scalar_fallback", '
            '"auto", or a simd level this CPU runs (see available_isa_levels())')
    for bad in ("NEON", "", "Auto"):
        with pytest.raises(ValueError) as e:
            v.set_isa_level(bad)
        assert str(e.value) == (
            f'vireon: unknown backend "{bad}" {EM} expected "auto", "scalar_fallback", "sse2", '
            '"avx2", "avx512" or "neon"')
    assert v.get_isa_level() == LEVEL0   # refused levels change nothing
    for bad in (0, None, b"auto"):
        with pytest.raises(TypeError):
            v.set_isa_level(bad)


def test_vireon_isa_environment():
    code = "import vireon_ext as v; print(v.get_isa_level(), v.simd_isa())"
    assert run_python(code) == f"{LEVEL0} {LEVEL0}"
    for value in ["auto", LEVEL0, "avx512", "sse2", "neon", "NEON", "bogus", ""]:
        assert run_python(code, VIREON_ISA=value) == f"{LEVEL0} {LEVEL0}", value
    assert run_python(code, VIREON_ISA="scalar_fallback") == "scalar_fallback scalar_fallback"
    # Read once: a later change of the variable does nothing, and set_isa_level overrides it.
    later = ("import os, vireon_ext as v; a = v.get_isa_level(); os.environ['VIREON_ISA'] = 'auto'; "
             "b = v.get_isa_level(); v.set_isa_level('auto'); print(a, b, v.get_isa_level())")
    assert run_python(later, VIREON_ISA="scalar_fallback") == f"scalar_fallback scalar_fallback {LEVEL0}"

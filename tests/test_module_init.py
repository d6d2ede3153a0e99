"""Import failures during registration: a failed Python call and a standard exception."""
import os
import subprocess
import sys
import textwrap

import pytest

PROBE = textwrap.dedent("""
    import sys
    try:
        import vireon_ext
    except ImportError as e:
        print("ImportError", e)
        print("cause", type(e.__cause__).__name__, e.__cause__)
        print("context", type(e.__context__).__name__, e.__cause__ is e.__context__)
        sys.exit(0)
    print("imported")
""")


def _import_with(failure):
    env = dict(os.environ, VIREON_TEST_FAIL_REGISTRATION=failure)
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True,
                         text=True, timeout=60, check=True).stdout.splitlines()
    if out == ["imported"]:
        pytest.skip("module built without test hooks (VIREON_TEST_HOOKS=OFF)")
    return out


def test_python_error_during_registration_is_chained():
    out = _import_with("python")
    assert out[0] == "ImportError Encountered an error while initializing the extension."
    assert out[1].startswith("cause ModuleNotFoundError ")
    assert out[2] == "context ModuleNotFoundError True"


def test_standard_exception_during_registration_carries_its_text():
    out = _import_with("std")
    assert out[0] == "ImportError vireon: registration failed on request"
    assert out[1] == "cause NoneType None"


def test_unset_hook_imports():
    env = {k: v for k, v in os.environ.items() if k != "VIREON_TEST_FAIL_REGISTRATION"}
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True,
                         text=True, timeout=60, check=True).stdout.splitlines()
    assert out == ["imported"]


PRESETS = ["DNA", "DNA_N", "RNA", "RNA_N", "PROTEIN", "PROTEIN_X", "PROTEIN_UO", "PROTEIN_UOX",
           "NCBI_PROTEIN", "IUPAC_DNA"]
BASE_FUNCS = ["nw_score", "sw_score", "nw_score_affine", "sw_score_affine", "nw_grad", "sw_grad",
              "nw_affine_grad", "sw_affine_grad", "nw_soft_grad", "sw_soft_grad",
              "nw_affine_soft_grad", "sw_affine_soft_grad"]
REGISTRATION_ORDER = (
    ["Alphabet"] + PRESETS
    + ["SubstMatrix", "AlignParams", "compiled_with", "simd_isa", "available_isa_levels",
       "get_isa_level", "set_isa_level", "guide_j_from_aligned"]
    + BASE_FUNCS + [f + "_double" for f in BASE_FUNCS]
    + ["BatchResult", "BatchAligner", "BatchAlignerDouble", "SeqPair", "SeqPairDouble",
       "SeqPairBatch", "SeqPairBatchDouble"])


def test_the_whole_module_in_registration_order():
    import vireon_ext
    names = [k for k in vars(vireon_ext) if not k.startswith("__")]
    assert names == REGISTRATION_ORDER


def test_module_docstring_names_the_module_and_binding_library():
    import vireon_ext
    doc = vireon_ext.__doc__
    assert "\n" not in doc and doc.startswith("vireon_ext") and "nanobind" in doc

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

"""The wheel ships type stubs generated from the built module: every public name is in them."""
import ast
import importlib.metadata
import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

import vireon_ext

MODULE = pathlib.Path(vireon_ext.__file__).resolve()


def _stub_path():
    return MODULE.parent / "vireon_ext.pyi"


def _installed_files():
    """The files the installed wheel put in place, from the distribution's RECORD, which the
    installer writes from the wheel's own (plus a few files of its own in the dist-info
    folder). Building a wheel here would compile the whole module again."""
    try:
        dist = importlib.metadata.distribution("vireon_ext")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("vireon_ext is not installed as a distribution")
    files = list(dist.files or ())
    if not any(pathlib.Path(dist.locate_file(f)).resolve() == MODULE for f in files):
        pytest.skip("the imported vireon_ext is not the installed distribution's")
    hook = _editable_hook_files(dist, files)
    return {f.as_posix() for f in files
            if not f.parts[0].endswith(".dist-info") and f.as_posix() not in hook}


def _editable_hook_files(dist, files):
    """What an editable install adds beside the wheel's files: its .pth files and the modules
    their import lines load, with their bytecode. Nothing for an ordinary install."""
    direct_url = json.loads(dist.read_text("direct_url.json") or "{}")
    if not direct_url.get("dir_info", {}).get("editable"):
        return set()
    pth = [f for f in files if len(f.parts) == 1 and f.suffix == ".pth"]
    modules = set()
    for f in pth:
        for line in pathlib.Path(dist.locate_file(f)).read_text().splitlines():
            if line.startswith("import "):
                names = line[len("import "):].split(";")[0].split(",")
                modules.update(name.strip() for name in names)
    hook = {f.as_posix() for f in pth}
    for f in files:
        if (len(f.parts) == 1 and f.suffix == ".py" and f.stem in modules) or (
                len(f.parts) == 2 and f.parts[0] == "__pycache__" and f.name.split(".")[0] in modules):
            hook.add(f.as_posix())
    return hook


def test_wheel_installs_the_module_and_its_stubs_only():
    # No py.typed: at the top of site-packages it marks nothing (the module is one file) and
    # would clash with any other distribution that ships one there.
    assert _installed_files() == {MODULE.name, "vireon_ext.pyi", "vireon_ext-stubs/__init__.pyi"}
    stubs_package = MODULE.parent / "vireon_ext-stubs" / "__init__.pyi"
    assert stubs_package.read_bytes() == _stub_path().read_bytes()


def mypy(cwd, *args):
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir",
                           str(cwd / "cache"), *args], cwd=cwd, capture_output=True, text=True)


def test_mypy_finds_the_stubs(tmp_path):
    # Not skipped without mypy: it comes with the test extra, and a skip would hide its loss.
    assert importlib.util.find_spec("mypy") is not None, "mypy comes with the test extra"
    (tmp_path / "use.py").write_text(
        "import vireon_ext\n"
        "score: str = vireon_ext.nw_score('A', 'A', None)\n")
    run = mypy(tmp_path, "use.py")
    # Both errors can only come from the stub's signature of nw_score.
    assert 'incompatible type "None"; expected "AlignParams"' in run.stdout, run.stdout
    assert 'expression has type "float", variable has type "str"' in run.stdout, run.stdout
    assert "import-not-found" not in run.stdout, run.stdout
    # mypy keeps quiet about errors inside installed stubs; checked on their own they pass.
    (tmp_path / "stub").mkdir()
    (tmp_path / "stub" / "vireon_ext.pyi").write_bytes(_stub_path().read_bytes())
    run = mypy(tmp_path / "stub", "vireon_ext.pyi")
    assert run.returncode == 0, run.stdout + run.stderr


def test_stub_names_every_public_name():
    tree = ast.parse(_stub_path().read_text())
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
    public = {name for name in vars(vireon_ext) if not name.startswith("_")}
    assert public - declared == set()


def test_stub_methods_of_classes():
    tree = ast.parse(_stub_path().read_text())
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name, cls in vars(vireon_ext).items():
        if name.startswith("_") or not isinstance(cls, type):
            continue
        members = {n.name for n in classes[name].body
                   if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
        public = {a for a in vars(cls) if not a.startswith("_")}
        assert public - members == set(), name

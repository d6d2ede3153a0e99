"""The wheel ships type stubs generated from the built module: every public name is in them."""
import ast
import pathlib

import vireon_ext


def _stub_path():
    return pathlib.Path(vireon_ext.__file__).parent / "vireon_ext.pyi"


def test_stub_and_marker_are_installed():
    assert _stub_path().is_file()
    assert (_stub_path().parent / "py.typed").is_file()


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

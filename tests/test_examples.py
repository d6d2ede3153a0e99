"""The README's self-contained examples and the example scripts run as shown."""
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"


def readme_blocks():
    if not README.exists():
        return []
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    return [b for b in blocks if b.startswith("import")]


@pytest.mark.parametrize("code", readme_blocks())
def test_readme_example_runs(code):
    exec(compile(code, "README.md", "exec"), {})


def test_readme_comments_hold(capsys):
    section = README.read_text().split("## One-shot functions", 1)[1]
    exec(compile(re.search(r"```python\n(.*?)```", section, re.S).group(1), "README.md", "exec"), {})
    assert capsys.readouterr().out.splitlines() == ["11.0", "2.0"]
    section = README.read_text().split("## Model types", 1)[1]
    exec(compile(re.search(r"```python\n(.*?)```", section, re.S).group(1), "README.md", "exec"), {})
    assert capsys.readouterr().out.splitlines() == [
        "[2, 0, 3, 3, 0, 1, 0]", "2.0", "[0, 1, 2, 3, 5, 6, 6, 7]"]


@pytest.mark.parametrize("script", ["quickstart.py", "batch_training.py"])
def test_example_script_runs(script):
    path = ROOT / "examples" / script
    if not path.exists():
        pytest.skip("examples are not next to the tests")
    subprocess.run([sys.executable, str(path)], check=True, capture_output=True, timeout=120)

"""The distribution's metadata: what `pip install "vantrel-engine[torch]"`
brings is enough to import the PyTorch adapter."""
import ast
import importlib.metadata
import pathlib
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
OWN_PACKAGES = {"vantrel", "halcyra", "vantrel_torch"}


def _normalized(requirement):
    """The project name of a requirement text, as PyPI compares names."""
    name = re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)", requirement).group(1)
    return re.sub(r"[-_.]+", "-", name).lower()


def _project_table():
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:
        tomllib = pytest.importorskip("tomli")
    return tomllib.loads(text)["project"]


def _top_level_imports(package_dir):
    """Top-level names of the absolute imports in every source of a package."""
    names = set()
    for source in package_dir.glob("*.py"):
        for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                names.update(alias.name.split(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names.add(node.module.split(".")[0])
    return names


def test_the_torch_extra_installs_everything_the_adapter_imports():
    if not hasattr(importlib.metadata, "packages_distributions") or not hasattr(sys, "stdlib_module_names"):
        pytest.skip("needs Python 3.10 to map modules to distributions")
    project = _project_table()
    installed = {_normalized(r) for r in project["dependencies"] + project["optional-dependencies"]["torch"]}
    owners = importlib.metadata.packages_distributions()
    missing = []
    for module in sorted(_top_level_imports(ROOT / "src" / "vantrel_torch") - OWN_PACKAGES):
        if module in sys.stdlib_module_names:
            continue
        distributions = {_normalized(d) for d in owners.get(module, [module])}
        if not distributions & installed:
            missing.append(f"{module} (from {', '.join(sorted(distributions))})")
    assert not missing, "the [torch] extra lacks " + "; ".join(missing)


# A leg whose interpreter the machine lacks is skipped in one line, unless CI
# asks for every leg.  `make -n`-free: the skip itself runs no build.
MISSING_INTERPRETER = [
    ("no-ci", {}, 0, "^Skipping the Python 3.99 tests: no Python 3.99 found \\(looked in .*/versions and PATH\\)$"),
    ("ci-false", {"CI": "false"}, 0, "^Skipping the Python 3.99 tests"),
    ("ci", {"CI": "true"}, 2, "^Python 3.99 not found \\(looked in .*/versions and PATH\\); CI=true needs every "
                              "interpreter$"),
]


@pytest.mark.parametrize("case,env,status,line", MISSING_INTERPRETER, ids=[row[0] for row in MISSING_INTERPRETER])
def test_make_skips_a_missing_interpreter_except_under_ci(tmp_path, case, env, status, line):
    if shutil.which("make") is None:
        pytest.skip("needs make")
    environ = {k: v for k, v in os.environ.items() if k not in ("CI", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    environ.update(env)
    done = subprocess.run(["make", "--no-print-directory", "-s", "-C", str(ROOT), "test-python3.99",
                           "EXTRA_PYTHONS=3.99", "PYENV_ROOT=" + str(tmp_path)],
                          env=environ, capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stderr
    assert re.match(line, done.stdout.strip()), done.stdout
    assert done.stdout.strip().count("\n") == 0

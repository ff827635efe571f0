"""The distribution's metadata: what `pip install "vantrel-engine[torch]"`
brings is enough to import the PyTorch adapter."""
import ast
import importlib.metadata
import pathlib
import re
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

"""The README's demo runs to the end on the installed package, and a second
run resumes both of its trainings from their checkpoints."""
import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("torch")
pytest.importorskip("sklearn")

DEMO = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "demo.py")


def run_demo(home):
    env = dict(os.environ, VANTREL_HOME=str(home))
    proc = subprocess.run([sys.executable, DEMO], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return proc.stdout


def test_demo_compresses_and_a_second_run_resumes(tmp_path):
    first = run_demo(tmp_path)
    assert "resumed from its checkpoint" not in first
    ratio = re.search(r"model_size\s+([\d.]+)K params\s+([\d.]+)K params", first)
    assert ratio and float(ratio.group(1)) < float(ratio.group(2)) / 2, first[-3000:]
    assert len(os.listdir(tmp_path / "checkpoints")) == 2  # the training and the fine-tuning
    second = run_demo(tmp_path)
    assert second.count("Training loop resumed from its checkpoint") == 2
    assert "Comparison of" in second

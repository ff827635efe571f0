"""The README's demo runs to the end on the installed package."""
import os
import subprocess
import sys

import pytest

pytest.importorskip("torch")

DEMO = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "demo.py")


def test_demo_trains_resumes_and_profiles(tmp_path):
    env = dict(os.environ, VANTREL_HOME=str(tmp_path))
    proc = subprocess.run([sys.executable, DEMO], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    out = proc.stdout
    assert "epoch 0: mean loss" in out and "Resumed from the checkpoint after epoch 2" in out
    assert "epoch 3: mean loss" in out and "Comparison of" in out
    assert len(os.listdir(tmp_path / "checkpoints")) == 1
    assert len(os.listdir(tmp_path / "logs")) == 1

import collections
import json
import logging
import os
import pickle
import subprocess
import sys
import textwrap
from types import SimpleNamespace
import time

import numpy as np
import pytest

from conftest import dead_pid, temp_name

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402
from torch.utils.data import DataLoader, TensorDataset  # noqa: E402

import vantrel.core.kelvar  # noqa: E402,F401  (loads the primitives)
from vantrel.core.gleanor import DefaultFlatGetter  # noqa: E402
from vantrel.core.kelvar.kelvar import Kelvar, KelvarExecutor, LayerOperation  # noqa: E402
from vantrel.core.transmutation.fusion import bn_fuse  # noqa: E402
from vantrel.core.transmutation.surgery import prune  # noqa: E402
from vantrel_torch.data import TorchDataSplit, TorchForwardPass  # noqa: E402
from vantrel_torch import export, model_file  # noqa: E402
from vantrel_torch.model_file import ModelFileError  # noqa: E402
from vantrel_torch.framework import TorchFramework  # noqa: E402
from vantrel_torch.model import TorchModel  # noqa: E402

# The network lives in a source text so that a fresh process builds the same
# reference model from it.
NET_SOURCE = textwrap.dedent('''
    import torch
    from torch import nn

    class Block(nn.Module):
        def __init__(self, c):
            super().__init__()
            self.conv1 = nn.Conv2d(c, c, 3, padding=1, bias=False)
            self.bn1 = nn.BatchNorm2d(c)
            self.conv2 = nn.Conv2d(c, c, 3, padding=1, bias=False)
            self.bn2 = nn.BatchNorm2d(c)

        def forward(self, x):
            return torch.relu(x + self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x))))))

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.stem = nn.Conv2d(1, 8, 3, padding=1)
            self.stem_bn = nn.BatchNorm2d(8)
            self.block = Block(8)
            self.up = nn.ConvTranspose2d(8, 6, 2, stride=2)
            self.up_bn = nn.BatchNorm2d(6)
            self.head = nn.Linear(6, 10)

        def forward(self, x):
            x = self.block(torch.relu(self.stem_bn(self.stem(x))))
            x = torch.relu(self.up_bn(self.up(x)))
            return self.head(x.mean((2, 3)))
''')
namespace = {}
exec(compile(NET_SOURCE, "net.py", "exec"), namespace)
Net = namespace["Net"]


@pytest.fixture(scope="module")
def digits():
    sklearn = pytest.importorskip("sklearn.datasets")
    data = sklearn.load_digits()
    x = torch.tensor(data.images[:256] / 16.0, dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(data.target[:256])
    return x, y


@pytest.fixture(scope="module")
def reference(digits):
    """A briefly trained reference network and its state."""
    torch.manual_seed(0)
    native = Net()
    x, y = digits
    optimiser = torch.optim.Adam(native.parameters(), lr=0.01)
    for start in range(0, 256, 32):
        optimiser.zero_grad()
        nn.functional.cross_entropy(native(x[start:start + 32]), y[start:start + 32]).backward()
        optimiser.step()
    return native.eval()


def split(digits, batch_size=16):
    x, y = digits
    return TorchDataSplit(DataLoader(TensorDataset(x, y), batch_size=batch_size), TorchForwardPass())


def optimised(reference, digits):
    """Decomposed (Tucker), pruned (inside the residual block, whose coupled
    outputs are pruned once), fused, and then trained a little, so the
    stored weights are not what a replay computes."""
    framework = TorchFramework()
    framework.initialize({})
    model = framework.parse_model(reference, {}).clone()
    kelvar = Kelvar(framework)
    x, y = digits
    conv1 = model.flat_view(lambda l: l.to_native() is model.native_model.block.conv1)[0]
    KelvarExecutor(kelvar).execute(model, [LayerOperation("tucker", conv1, {"rank": (4, 4), "init_method": "random"})])
    native = model.native_model
    layers = [model._layer_or_group_at(p) for p in ("stem", "block.conv2")]
    prune(kelvar, model, (x[:2],), [0.25, 0.25], methods="l1_norm", layers=layers)
    bn_fuse(kelvar, model, DefaultFlatGetter(include_linear=True, include_groups=True))
    with torch.no_grad():
        for parameter in native.parameters():
            parameter.add_(0.01 * torch.randn_like(parameter))
    return model.eval() if hasattr(model, "eval") else model


def test_records_say_what_was_done_as_plain_data(reference, digits):
    model = optimised(reference, digits)
    names = [op.name for op in model.operations]
    # the batch norms of the stem, of both convolutions of the block (the first
    # one now the last layer of its Tucker group) and of the transposed one
    assert names == ["tucker", "l1cprune", "l1cprune"] + ["abscale", "identity"] * 3 + \
        ["scale_output_channels", "identity"]
    json.dumps([list(op) for op in model.operations])  # nothing live in any record
    stem, conv2 = model.operations[1:3]
    assert stem.target == "stem" and [e["layer"] for e in stem.params["pruned"]] == ["stem"]
    assert len(stem.params["pruned"][0]["idxs"]) == 2 and stem.params["pruned"][0]["skipped"] is None
    # block.conv2 shares its output channels with the stem through the addition: already pruned in this pass
    assert conv2.params["pruned"] == [{"layer": "block.conv2", "idxs": None, "skipped": "coupled", "pass": 1}]
    assert stem.params["example_inputs"] == [{"shape": [2, 1, 8, 8], "dtype": "float32"}]
    assert "graph_surgeon" not in stem.params
    assert model.native_model.stem.out_channels == 6 and model.native_model.block.conv2.out_channels == 6


def outputs(native, x):
    with torch.no_grad():
        return native.eval()(x).numpy()


def test_pkl_rebuilds_the_model_in_a_fresh_process(reference, digits, tmp_path):
    model = optimised(reference, digits)
    x = digits[0][:32]
    path = tmp_path / "opt_model.pkl"
    assert model.save_as("pkl", path=str(path)) == 0
    (tmp_path / "net.py").write_text(NET_SOURCE)
    torch.save(reference.state_dict(), str(tmp_path / "reference.pt"))
    torch.save(x, str(tmp_path / "x.pt"))
    script = textwrap.dedent('''
        import sys, torch, numpy as np
        sys.path.insert(0, sys.argv[1])
        from net import Net
        import vantrel.core.kelvar
        from vantrel.core.kelvar.kelvar import Kelvar
        from vantrel_torch.framework import TorchFramework
        native = Net()
        native.load_state_dict(torch.load(sys.argv[1] + "/reference.pt", weights_only=True))
        framework = TorchFramework()
        framework.initialize({})
        model = framework.parse_model(native, {})
        restored = model.clone().load_from_pkl(sys.argv[1] + "/opt_model.pkl", Kelvar(framework))
        with torch.no_grad():
            out = restored.native_model.eval()(torch.load(sys.argv[1] + "/x.pt", weights_only=True))
        np.save(sys.argv[1] + "/out.npy", out.numpy())
        shapes = {k: list(v.shape) for k, v in restored.native_model.state_dict().items()}
        import json
        print(json.dumps({"shapes": shapes, "ops": [list(op) for op in restored.operations]}))
    ''')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, env=env,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.strip().splitlines()[-1])
    assert report["shapes"] == {k: list(v.shape) for k, v in model.native_model.state_dict().items()}
    assert report["ops"] == json.loads(json.dumps([list(op) for op in model.operations]))
    np.testing.assert_allclose(np.load(str(tmp_path / "out.npy")), outputs(model.native_model, x), atol=1e-5,
                               rtol=0)


def test_onnx_files_compute_what_the_model_does(reference, digits, tmp_path):
    ort = pytest.importorskip("onnxruntime")
    model = optimised(reference, digits)
    x = digits[0][:16]
    for name, kwargs in [("fixed", {"batch_size": 4}), ("dynamic", {"dynamic_input": "bchw", "batch_size": 1})]:
        path = tmp_path / (name + ".onnx")
        assert model.save_as("onnx", precision="fp32", device="cpu", dataloader=split(digits), path=str(path),
                             **kwargs) == 0
        session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
        batch = x if name == "dynamic" else x[:4]
        got = session.run(None, {session.get_inputs()[0].name: batch.numpy()})[0]
        np.testing.assert_allclose(got, outputs(model.native_model, batch), atol=1e-4, rtol=0)
    assert sorted(os.listdir(str(tmp_path))) == ["dynamic.onnx", "fixed.onnx"]  # no temporary left behind


def test_an_onnx_export_shows_none_of_the_exporters_chatter(reference, digits, tmp_path, capfd):
    import logging
    import warnings

    model = optimised(reference, digits)
    onnx_logger = logging.getLogger("torch.onnx")
    level = onnx_logger.level
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.save_as("onnx", device="cpu", dataloader=split(digits), path=str(tmp_path / "m.onnx"))
    assert [str(w.message) for w in caught if issubclass(w.category, (FutureWarning, DeprecationWarning))] == []
    assert "torchvision" not in capfd.readouterr().err
    assert onnx_logger.level == level  # given back


def test_the_shape_solvers_tracebacks_go_to_the_run_log_not_the_console(tmp_path):
    import logging

    # a fresh process: torch's console handlers write to the stream the
    # process had when torch was loaded, which no in-process capture replaces
    script = textwrap.dedent('''
        import json, logging, sys
        import torch
        from torch import nn
        from torch.utils.data import DataLoader, TensorDataset
        from vantrel import vlogger
        from vantrel_torch.model import TorchModel

        class CeilPools(nn.Module):
            """Two ceil-mode poolings after a strided convolution: with the
            spatial axes dynamic, torch's shape solver cannot reduce the
            ranges of their sizes, and says so with a traceback each time."""

            def __init__(self):
                super().__init__()
                self.stem, self.pool1 = nn.Conv2d(3, 4, 3, stride=2, padding=1), nn.MaxPool2d(3, 2, ceil_mode=True)
                self.conv, self.pool2 = nn.Conv2d(4, 4, 3, padding=1), nn.MaxPool2d(3, 2, ceil_mode=True)
                self.head = nn.Linear(4, 10)

            def forward(self, x):
                return self.head(self.pool2(self.conv(self.pool1(self.stem(x)))).mean((2, 3)))

        logged = []

        class Keep(logging.Handler):
            def emit(self, record):
                logged.append((record.levelno, record.getMessage()))

        vlogger.getLogger("vantrel_torch.export").addHandler(Keep(logging.DEBUG))
        solver = logging.getLogger("torch.fx.experimental.symbolic_shapes")
        handlers = list(solver.handlers)
        torch.manual_seed(0)
        loader = DataLoader(TensorDataset(torch.randn(8, 3, 32, 32), torch.zeros(8, dtype=torch.int64)), batch_size=4)
        code = TorchModel(CeilPools().eval()).save_as("onnx", device="cpu", dataloader=loader, dynamic_input="bchw",
                                                      path=sys.argv[1] + "/m.onnx")
        print(json.dumps({"code": code, "given back": solver.handlers == handlers,
                          "run log": [level for level, message in logged if "Failed to reduce inequalities" in message]}))
    ''')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, env=env,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    *console, last = run.stdout.splitlines()
    console = "\n".join(console) + run.stderr
    report = json.loads(last)
    assert report["code"] == 0 and report["given back"]
    assert "Failed to reduce inequalities" not in console
    assert report["run log"] and set(report["run log"]) == {logging.DEBUG}  # the run log's level, not the console's


def test_native_is_the_whole_torch_model(tmp_path):
    native = nn.Sequential(nn.Conv2d(1, 3, 3), nn.BatchNorm2d(3), nn.Flatten(), nn.Linear(12, 2)).eval()
    path = tmp_path / "m.h5"
    assert TorchModel(native).save_as("native", path=str(path)) == 0
    loaded = torch.load(str(path), weights_only=False)
    x = torch.randn(2, 1, 4, 4)
    np.testing.assert_array_equal(outputs(loaded, x), outputs(native, x))


class Plant:
    """Runs a command when unpickled."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, ("touch " + self.marker,))


def resealed(payload, **changes):
    """``payload`` with ``changes`` and the digest that fits them: what a
    hostile writer, who can compute the digest as well, would store."""
    payload = dict(payload, **changes)
    payload["digest"] = model_file.records_digest(payload["operations"], payload["state_dict"],
                                                  payload.get("metadata"))
    return payload


def tampered_files(tmp_path, good):
    marker = str(tmp_path / "ran")
    payload = torch.load(good, weights_only=True)
    yield "code", lambda p: torch.save({"format": "vantrel-torch-model", "version": 1, "operations": "[]",
                                        "state_dict": {}, "x": Plant(marker)}, p), "Nothing from it was run"
    yield "plain-pickle", lambda p: open(p, "wb").write(pickle.dumps(Plant(marker))), "not one that save_as"
    yield "foreign", lambda p: torch.save({"weights": torch.zeros(3)}, p), "not a model file"
    yield "truncated", lambda p: open(p, "wb").write(open(good, "rb").read()[:300]), "truncated"
    yield "unknown-operation", lambda p: torch.save(resealed(payload, operations=json.dumps(
        [["rm_rf", {}, "stem"]])), p), "'rm_rf', which this engine does not know"
    yield "bad-records", lambda p: torch.save(resealed(payload, operations="{not json"), p), "unreadable"
    yield "wrong-weights", lambda p: torch.save(resealed(payload, operations="[]"), p), "do not fit"
    yield "directory", lambda p: os.mkdir(p), "not a regular file"


def test_a_tampered_or_foreign_file_is_refused_and_runs_nothing(reference, digits, tmp_path):
    good = str(tmp_path / "good.pkl")
    optimised(reference, digits).save_as("pkl", path=good)
    framework = TorchFramework()
    for name, write, message in tampered_files(tmp_path, good):
        path = str(tmp_path / (name + ".pkl"))
        write(path)
        model = TorchModel(Net())
        with pytest.raises(ModelFileError, match=message):
            model.clone().load_from_pkl(path, Kelvar(framework))
        assert not os.path.exists(str(tmp_path / "ran")), name


@pytest.mark.parametrize("format, kwargs, error, match", [
    ("onnx", {"precision": "int3"}, ValueError, "'precision' must be one of"),
    ("onnx", {"batch_size": 0}, ValueError, "'batch_size' must be a positive integer"),
    ("onnx", {}, TypeError, "needs 'dataloader'"),
    ("onnx", {"colour": 1}, TypeError, "colour"),
    ("native", {"precision": "fp32"}, TypeError, "only the keyword 'path'"),
    ("tflite", {}, ValueError, "unknown format 'tflite'; the torch model is saved as 'onnx', 'native' or 'pkl'"),
    ("onnx", {"opset": 17}, ValueError, "'opset' must be an ONNX opset version from 18 to"),
    ("onnx", {"opset": "17"}, ValueError, "'opset' must be an ONNX opset version"),
    ("onnx", {"opsett": 17}, TypeError,
     "does not take 'opsett'; it takes 'precision', 'dynamic_input', 'batch_size', 'opset'"),
    ("onnx", {"dynamic_input": "b-h"}, ValueError, "'dynamic_input' must be a text of axis letters"),
], ids=["precision", "batch-size", "no-data", "unknown-keyword", "native-keyword", "format", "opset-too-low",
        "opset-text", "opset-misspelt", "dynamic-input"])
def test_bad_export_arguments_are_refused_before_writing(tmp_path, format, kwargs, error, match):
    with pytest.raises(error, match=match):
        TorchModel(Net()).save_as(format, path=str(tmp_path / "m"), **kwargs)
    assert os.listdir(str(tmp_path)) == []


def in_process_round_trip(model, reference, tmp_path):
    path = str(tmp_path / "m.pkl")
    model.save_as("pkl", path=path)
    framework = TorchFramework()
    framework.initialize({})
    return framework.parse_model(reference, {}).clone().load_from_pkl(path, Kelvar(framework))


def test_a_resliced_svd_group_and_a_cp_decomposition_are_rebuilt(tmp_path):
    torch.manual_seed(3)
    reference = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Flatten(), nn.Linear(8 * 16, 12),
                              nn.ReLU(), nn.Linear(12, 4)).eval()
    model = TorchModel(reference).clone()
    executor = KelvarExecutor(Kelvar(TorchFramework()))
    conv, linear = model.flat_view()[0], model.flat_view()[3]
    executor.execute(model, [LayerOperation("cp", conv, {"rank": 3, "init_method": "random"}),
                             LayerOperation("svd", linear, {"rank": 6})])
    group = model.layer_group[3]
    executor.execute(model, [LayerOperation("slicing", group, {"rank": (4, 4)})])
    restored = in_process_round_trip(model, reference, tmp_path)
    x = torch.randn(5, 3, 4, 4)
    assert [tuple(p.shape) for p in restored.native_model.parameters()] == \
        [tuple(p.shape) for p in model.native_model.parameters()]
    np.testing.assert_allclose(outputs(restored.native_model, x), outputs(model.native_model, x), atol=1e-5, rtol=0)
    assert restored.layer_group[3].meta == {"primitive": "svd"} and restored.operations == model.operations


def test_a_failed_onnx_check_leaves_no_file_and_names_it(monkeypatch, digits, tmp_path):
    pytest.importorskip("onnxruntime")
    from vantrel_torch import export
    monkeypatch.setitem(export.TOLERANCE, "fp32", -1.0)
    path = str(tmp_path / "bad.onnx")
    with pytest.raises(RuntimeError, match="does not compute what the model does"):
        TorchModel(Net().eval()).save_as("onnx", dataloader=split(digits), path=path)
    assert os.listdir(str(tmp_path)) == []


class MaskedScores(nn.Sequential):
    """A classifier of 8x8 images whose last class never occurs: a buffer of
    -inf masks its score."""

    def __init__(self):
        super().__init__(nn.Flatten(), nn.Linear(64, 4))
        self.register_buffer("mask", torch.tensor([0.0, 0.0, 0.0, -float("inf")]))

    def forward(self, x):
        return super().forward(x) + self.mask


# (whether the ONNX file is made of other weights than the model's, whether
# the check finds that it computes what the model does): a masked class's
# -inf in both outputs is equal, and the rest is still compared
MASKED_ONNX_CHECKS = [
    pytest.param(False, True, id="same-weights"),
    pytest.param(True, False, id="other-weights"),
]


@pytest.mark.parametrize("other, computes", MASKED_ONNX_CHECKS)
def test_the_onnx_check_compares_outputs_that_hold_a_mask(digits, other, computes):
    pytest.importorskip("onnxruntime")
    import warnings
    torch.manual_seed(0)
    native = MaskedScores().eval()
    made_of = MaskedScores().eval() if other else native
    batch = (digits[0][:16],)
    data = export._onnx_bytes(made_of, batch, "", None)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        if computes:
            assert export.check_onnx(data, native, batch, batch, "fp32", "m.onnx") <= export.TOLERANCE["fp32"]
        else:
            with pytest.raises(RuntimeError, match="m.onnx does not compute what the model does"):
                export.check_onnx(data, native, batch, batch, "fp32", "m.onnx")


def small_reference():
    torch.manual_seed(4)
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1),
                         nn.ConvTranspose2d(8, 4, 2), nn.BatchNorm2d(4), nn.Flatten(), nn.Linear(4 * 36, 6),
                         nn.ReLU(), nn.Linear(6, 3)).eval()


@pytest.fixture(scope="module")
def small_file(tmp_path_factory):
    """A file holding a record of each kind: CP, a pruning, the scaling of a
    fused transposed convolution, a batch norm made an identity, SVD."""
    framework = TorchFramework()
    framework.initialize({})
    model = framework.parse_model(small_reference(), {}).clone()
    kelvar = Kelvar(framework)
    executor = KelvarExecutor(kelvar)
    executor.execute(model, [LayerOperation("cp", model._layer_or_group_at("2"), {"rank": 3, "init_method": "random"})])
    prune(kelvar, model, (torch.randn(2, 3, 5, 5),), [0.25], methods="l1_norm", layers=[model._layer_or_group_at("0")])
    bn_fuse(kelvar, model, DefaultFlatGetter(include_linear=True, include_groups=True))
    executor.execute(model, [LayerOperation("svd", model._layer_or_group_at("6"), {"rank": 4})])
    path = str(tmp_path_factory.mktemp("small") / "small.pkl")
    model.save_as("pkl", path=path)
    assert [op.name for op in model.operations] == ["cp", "l1cprune", "scale_output_channels", "identity", "svd"]
    return path


def rewritten(good, path, change):
    """``good`` with its operation records (a list of [name, params, target])
    passed through ``change``; a text is written as the records as it is."""
    payload = torch.load(good, weights_only=True)
    records = json.loads(payload["operations"])
    result = change(records)
    text = result if isinstance(result, str) else json.dumps(records)
    torch.save(resealed(payload, operations=text), path)


def set_param(index, **values):
    return lambda records: records[index][1].update(values)


def set_example(value):
    return set_param(1, example_inputs=value)


PLANTED = [
    ("deep-json", lambda records: "[" * 100000 + "]" * 100000, "unreadable operation records: nested too deep"),
    ("deep-params", lambda records: records.append(["svd", {"rank": json.loads("[" * 500 + "]" * 500)}, "6"]),
     "nest"),
    ("cp-init-not-text", set_param(0, init_method=[1, [2]]), "'init_method'"),
    ("cp-iterations-not-int", set_param(0, n_iter_max="many"), "'n_iter_max'"),
    ("rank-not-int", set_param(4, rank={"__tuple__": [{"__tuple__": []}]}), "'rank'"),
    ("slicing-giant-rank", lambda records: records.append(["slicing", {"rank": 10 ** 12}, "6"]), "'rank'"),
    ("slicing-wider-than-its-group", lambda records: records.extend([["svd", {"rank": 2}, "8"],
                                                                      ["slicing", {"rank": 100}, "8"]]),
     "wider than the group's 6 inputs or outputs"),
    ("slicing-negative-rank", lambda records: records.append(["slicing", {"rank": [-5, 2]}, "6"]), "'rank'"),
    ("pruning-negative-index", lambda records: records[1][1]["pruned"][0].update(idxs=[-1]), "out of range"),
    ("pruning-of-an-attribute", lambda records: records[1][1]["pruned"][0].update(layer="__class__"),
     "no layer named '__class__'"),
    ("pruning-without-channels", lambda records: records[1][1].pop("pruned"), "which channels it removed"),
    ("example-inputs-mapping", set_example({"shape": [1]}), "example input"),
    ("example-inputs-not-mappings", set_example([[1, 2]]), "example input"),
    ("example-inputs-bool-axis", set_example([{"shape": [True, 3, 5, 5], "dtype": "float32"}]), "example input"),
    ("example-inputs-too-many", set_example([{"shape": [1 << 12, 1 << 12], "dtype": "float64"}] * 64),
     "example input"),
    ("example-inputs-unfit", set_example([{"shape": [2, 7, 5, 5], "dtype": "float32"}]), "does not fit"),
    ("scale-alpha-texts", set_param(2, alpha=["a"] * 4), "'alpha'"),
    ("scale-alpha-nested", set_param(2, alpha=[[1.0]] * 4), "'alpha'"),
    ("abscale-alpha-text", lambda records: records.append(["abscale", {"alpha": "zz", "beta": None}, "0"]),
     "'alpha'"),
    ("target-an-attribute", lambda records: records[0].__setitem__(2, "__class__"), "no layer or group '__class__'"),
]


@pytest.mark.parametrize("change, match", [case[1:] for case in PLANTED], ids=[case[0] for case in PLANTED])
def test_planted_records_are_refused_clearly_and_leave_the_model_as_it_was(small_file, tmp_path, change, match):
    path = str(tmp_path / "planted.pkl")
    rewritten(small_file, path, change)
    model = TorchModel(small_reference())
    before = {k: v.clone() for k, v in model.native_model.state_dict().items()}
    with pytest.raises(ModelFileError, match=match):
        model.load_from_pkl(path, Kelvar(TorchFramework()))
    after = model.native_model.state_dict()
    assert list(after) == list(before) and all(torch.equal(after[k], before[k]) for k in before)
    assert model.operations == []


def entry_offset(path, suffix):
    """Where the data of the archive entry whose name ends with ``suffix`` starts in the file."""
    import struct
    import zipfile
    with zipfile.ZipFile(path) as archive:
        info = next(i for i in archive.infolist() if i.filename.endswith(suffix))
    with open(path, "rb") as handle:
        handle.seek(info.header_offset + 26)
        name, extra = struct.unpack("<HH", handle.read(4))
    return info.header_offset + 30 + name + extra


def flipped(suffix, at, bit=0):
    """Flips one bit of the entry named ``suffix``, ``at`` bytes into its data."""
    def write(good, path):
        data = bytearray(open(good, "rb").read())
        data[entry_offset(good, suffix) + at] ^= 1 << bit
        open(path, "wb").write(bytes(data))
    return write


def repacked(change=lambda payload: payload, crc=True):
    """The file written anew by torch from its payload passed through ``change``."""
    def write(good, path):
        payload = change(torch.load(good, weights_only=True))
        torch.serialization.set_crc32_options(crc)
        try:
            torch.save(payload, path)
        finally:
            torch.serialization.set_crc32_options(True)
    return write


def as_version_1(payload):
    payload = dict(payload, version=1)
    del payload["digest"], payload["metadata"]
    return payload


def as_version_2(payload):
    """As written before the state dict's metadata was kept."""
    payload = dict(payload, version=2)
    del payload["metadata"]
    payload["digest"] = model_file.records_digest(payload["operations"], payload["state_dict"])
    return payload


def with_metadata(text, seal=True):
    def edit(payload):
        return resealed(payload, metadata=text) if seal else dict(payload, metadata=text)
    return repacked(edit)


def with_weight(name, change, seal=True):
    def edit(payload):
        state = dict(payload["state_dict"])
        state[name] = change(state[name])
        return resealed(payload, state_dict=state) if seal else dict(payload, state_dict=state)
    return repacked(edit)


def set_nan(tensor):
    tensor = tensor.clone()
    tensor.view(-1)[0] = float("nan")
    return tensor


def with_example(shape):
    def edit(payload):
        records = json.loads(payload["operations"])
        records[1][1]["example_inputs"] = [{"shape": shape, "dtype": "float32"}]
        return resealed(payload, operations=json.dumps(records))
    return repacked(edit)


def with_extra_weights(count, shared):
    """``count`` more tensors in the weights: views of one storage, or each its own."""
    def edit(payload):
        base = torch.zeros(count)
        extra = {"extra.{}".format(i): base[i:i + 1] if shared else torch.zeros(1) for i in range(count)}
        return resealed(payload, state_dict=dict(payload["state_dict"], **extra))
    return repacked(edit)


def compressed(good, path):
    import zipfile
    with zipfile.ZipFile(good) as source, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            target.writestr(info.filename, source.read(info))


WEIGHT = "6.0.weight"  # the first layer of the SVD of the first Linear
# Files that a save_as("pkl") never wrote, each refused before anything from
# it is used: damage the archive's checksums or the file's digest catch, a
# hostile writer's weights of another kind than the model's (it can compute
# the digest as well), and files that would cost far more than the model to
# read or to replay.
CRAFTED = [
    ("flip-in-weights", flipped("data/0", 5), "entry .*data/0 cannot be read as written.*checksum"),
    ("flip-in-records", flipped("data.pkl", 200, 3), "data.pkl cannot be read as written.*checksum"),
    ("flip-in-version-1", lambda good, path: (repacked(as_version_1)(good, path),
                                              flipped("data/3", 1, 6)(path, path)), "checksum"),
    ("weights-without-their-digest", with_weight(WEIGHT, lambda t: t * 1.5, seal=False), "digest differs"),
    ("metadata-without-its-digest", with_metadata(json.dumps({"": {"version": 7}}), seal=False), "digest differs"),
    ("metadata-missing", repacked(lambda p: {k: v for k, v in p.items() if k != "metadata"}), "lacks its .*metadata"),
    ("metadata-not-mappings", with_metadata(json.dumps({"": 1})), "malformed metadata"),
    ("metadata-not-json", with_metadata("{not json"), "unreadable metadata"),
    ("metadata-nested-too-deep", with_metadata("[" * 100000 + "]" * 100000), "unreadable metadata: nested too deep"),
    ("int32-weight", with_weight(WEIGHT, lambda t: t.to(torch.int32)), "'6.0.weight' is int32 .* holds float32"),
    ("bool-weight", with_weight(WEIGHT, lambda t: t > 0), "is bool"),
    ("float16-weight", with_weight(WEIGHT, lambda t: t.half()), "is float16"),
    ("complex64-weight", with_weight(WEIGHT, lambda t: t.to(torch.complex64)), "is complex64"),
    ("reshaped-weight", with_weight(WEIGHT, lambda t: t.reshape(-1)), r"is float32 \[\d+\] where"),
    ("nan-weight", with_weight(WEIGHT, set_nan), "NaN or infinite values in '6.0.weight'"),
    ("inf-weight", with_weight(WEIGHT, lambda t: t / 0), "NaN or infinite"),
    ("huge-example", with_example([1, 3, 2048, 2048]), "one instance of its example inputs .* more than"),
    ("compressed", compressed, "compressed entry"),
    ("many-views", with_extra_weights(20000, shared=True), "entry .*data.pkl holds [0-9]+ bytes, more than"),
    ("many-tensors", with_extra_weights(2000, shared=False), "2[0-9]{3} tensors .* more than"),
    ("large-tensor", repacked(lambda p: resealed(p, state_dict=dict(p["state_dict"], big=torch.zeros(1 << 21)))),
     "more than"),
]


def refused_and_unchanged(path, match):
    model = TorchModel(small_reference())
    before = {k: v.clone() for k, v in model.native_model.state_dict().items()}
    with pytest.raises(ModelFileError, match=match) as info:
        model.load_from_pkl(path, Kelvar(TorchFramework()))
    assert path in str(info.value)
    after = model.native_model.state_dict()
    assert list(after) == list(before) and all(torch.equal(after[k], before[k]) for k in before)
    assert model.operations == []


@pytest.mark.parametrize("write, match", [case[1:] for case in CRAFTED], ids=[case[0] for case in CRAFTED])
def test_crafted_files_are_refused_before_anything_is_used(small_file, tmp_path, write, match):
    path = str(tmp_path / "crafted.pkl")
    write(small_file, path)
    started = time.monotonic()
    refused_and_unchanged(path, match)
    assert time.monotonic() - started < 20


@pytest.mark.parametrize("write", [repacked(), repacked(as_version_1), repacked(as_version_1, crc=False),
                                   repacked(crc=False), repacked(as_version_2)],
                         ids=["as-written", "version-1", "version-1-without-checksums", "without-checksums",
                              "version-2"])
def test_intact_files_load_whatever_wrote_them(small_file, tmp_path, write):
    path = str(tmp_path / "intact.pkl")
    write(small_file, path)
    expected = torch.load(small_file, weights_only=True)["state_dict"]
    state = TorchModel(small_reference()).load_from_pkl(path, Kelvar(TorchFramework())).native_model.state_dict()
    assert list(state) == list(expected) and all(torch.equal(state[k], expected[k]) for k in state)


def test_files_are_written_with_their_checksums_whatever_torch_was_told(small_file, tmp_path):
    import zipfile
    model = TorchModel(small_reference()).load_from_pkl(small_file, Kelvar(TorchFramework()))
    path = str(tmp_path / "m.pkl")
    torch.serialization.set_crc32_options(False)
    try:
        model.save_as("pkl", path=path)
        assert not torch.serialization.get_crc32_options()
    finally:
        torch.serialization.set_crc32_options(True)
    with zipfile.ZipFile(path) as archive:
        assert all(info.CRC for info in archive.infolist())


class Strided:
    """A tensor that pickles as ``size`` and ``stride`` over ``count`` stored
    floats from ``offset``, whatever torch itself would allow: what a hostile
    writer can put in a file."""

    def __init__(self, count, offset, size, stride):
        self.storage, self.layout = torch.zeros(count).untyped_storage(), (offset, size, stride)

    def __reduce_ex__(self, protocol):
        typed = torch.storage.TypedStorage(wrap_storage=self.storage, dtype=torch.float32, _internal=True)
        return torch._utils._rebuild_tensor_v2, (typed, *self.layout, False, collections.OrderedDict())


def views_of_one_storage(count):
    """``count`` weights, each a view of all of one stored MiB: each declares
    what the file stores, together ``count`` MiB."""
    stored = torch.zeros(1 << 18)
    return {"view.{}".format(i): stored[:] for i in range(count)}


GIB = (16384, 16384)  # float32: 1 GiB
VIEWS = 10000  # views of one MiB: 9.8 GiB declared by a file of under 2 MiB
# Weights whose shape and strides declare far more than the file stores: a
# copy of any of them (the digest's, a load's) would cost what they declare.
# Each file is refused before anything copies them.  A row's weights replace
# the first one of the file (a tensor) or are added to its weights (a mapping).
DECLARED = [
    ("stride-0", lambda: torch.zeros(1).expand(*GIB), r"'stem.weight' \(float32 \[16384, 16384\]\) declares "
     r"1073741824 bytes, where the file stores 4 for it"),
    ("overlapping-strides", lambda: torch.zeros(32768).as_strided(GIB, (1, 1)),
     "declares 1073741824 bytes, where the file stores 131072 for it"),
    ("offset-past-the-end", lambda: Strided(4, 1 << 28, GIB, (16384, 1)), r"not one that save_as\('pkl'\) wrote"),
    ("negative-stride", lambda: Strided(4, 3, GIB, (-1, 1)), r"not one that save_as\('pkl'\) wrote"),
    ("more-elements-than-stored", lambda: Strided(4, 0, GIB, (16384, 1)), r"not one that save_as\('pkl'\) wrote"),
    ("views-of-one-storage", lambda: views_of_one_storage(VIEWS),
     r"its {} weights declare \d+ bytes in all, more than a file of this model holds \(\d+ at most\)".format(
         VIEWS + len(Net().state_dict()))),
]


@pytest.fixture(scope="module")
def declared_files(tmp_path_factory):
    """A model file of ``Net`` and, beside it, one per row of DECLARED: the
    same file with the row's weights, its digest not recomputed (that would
    cost what the weights declare).  Each is small enough to pass the checks
    of the archive's stored sizes."""
    folder = tmp_path_factory.mktemp("declared")
    good = str(folder / "good.pkl")
    TorchModel(Net()).save_as("pkl", path=good)
    payload = torch.load(good, weights_only=True)
    for name, make, _ in DECLARED:
        made = make()
        state = collections.OrderedDict(payload["state_dict"], **(made if isinstance(made, dict) else
                                                                   {"stem.weight": made}))
        torch.save(dict(payload, state_dict=state), str(folder / (name + ".pkl")))
        assert os.path.getsize(str(folder / (name + ".pkl"))) < 2 << 20
    return folder


@pytest.mark.parametrize("name, match", [(case[0], case[2]) for case in DECLARED], ids=[case[0] for case in DECLARED])
def test_weights_declaring_more_than_their_file_stores_are_refused(declared_files, name, match):
    model = TorchModel(Net())
    with pytest.raises(ModelFileError, match=match):
        model.load_from_pkl(str(declared_files / (name + ".pkl")), Kelvar(TorchFramework()))
    assert model.operations == []


class SharedStorages(nn.Module):
    """Weights that share storages, as torch itself makes them: a decoder tied
    to its encoder, and a buffer that views a parameter."""

    def __init__(self):
        super().__init__()
        self.encoder, self.decoder = nn.Linear(512, 512, bias=False), nn.Linear(512, 512, bias=False)
        self.decoder.weight = self.encoder.weight
        self.register_buffer("first_row", self.encoder.weight.detach()[0])

    def forward(self, x):
        return self.decoder(self.encoder(x)) + self.first_row


def test_weights_that_share_storages_are_written_as_a_file_that_loads(tmp_path):
    torch.manual_seed(0)
    native = SharedStorages().eval()
    state = in_process_round_trip(TorchModel(native), SharedStorages(), tmp_path).native_model.state_dict()
    assert list(state) == list(native.state_dict())
    assert all(torch.equal(state[k], v) for k, v in native.state_dict().items())


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak resident size in KiB, as Linux "
                    "reports it")
def test_refusing_weights_that_declare_gigabytes_costs_the_process_no_copy(declared_files):
    """Every file of DECLARED refused in one fresh process: its peak resident
    size grows by less than 50 MB over a load of the intact file (a copy of
    one such weight is 1 GiB), and each refusal takes seconds at most (a
    digest of the views of one storage hashes each, 9.8 GiB)."""
    (declared_files / "net.py").write_text(NET_SOURCE)
    script = textwrap.dedent('''
        import json, resource, sys, time
        sys.path.insert(0, sys.argv[1])
        from net import Net
        import vantrel.core.kelvar
        from vantrel.core.kelvar.kelvar import Kelvar
        from vantrel_torch.framework import TorchFramework
        from vantrel_torch.model import TorchModel
        from vantrel_torch.model_file import ModelFileError
        peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        TorchModel(Net()).load_from_pkl(sys.argv[1] + "/good.pkl", Kelvar(TorchFramework()))
        before, outcomes = peak(), {}
        for name in sys.argv[2:]:
            started = time.monotonic()
            try:
                TorchModel(Net()).load_from_pkl(sys.argv[1] + "/" + name + ".pkl", Kelvar(TorchFramework()))
                outcome = "loaded"
            except ModelFileError:
                outcome = "refused"
            outcomes[name] = (outcome, peak() - before, time.monotonic() - started)
        print(json.dumps(outcomes))
    ''')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", script, str(declared_files)] + [case[0] for case in DECLARED],
                         capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    # name: (outcome, KiB grown since the intact load, seconds)
    outcomes = json.loads(run.stdout.strip().splitlines()[-1])
    assert all(outcome == "refused" and grown < 50 << 10 and seconds < 5
               for outcome, grown, seconds in outcomes.values()), outcomes


def test_single_bit_flips_never_load_other_weights(small_file, tmp_path):
    # whatever bit of the file is flipped, the file is refused or gives the
    # weights it was written with (a flip in a field no reader uses)
    expected = torch.load(small_file, weights_only=True)["state_dict"]
    size = os.path.getsize(small_file)
    generator = np.random.default_rng(25)
    path = str(tmp_path / "flipped.pkl")
    outcomes = collections.Counter()
    for offset, bit in zip(generator.integers(0, size, 40), generator.integers(0, 8, 40)):
        data = bytearray(open(small_file, "rb").read())
        data[offset] ^= 1 << bit
        open(path, "wb").write(bytes(data))
        try:
            state = TorchModel(small_reference()).load_from_pkl(path, Kelvar(TorchFramework())).native_model
        except ModelFileError:
            outcomes["refused"] += 1
            continue
        state = state.state_dict()
        assert all(torch.equal(state[k], expected[k]) for k in expected), (offset, bit)
        outcomes["same"] += 1
    # most bytes of the file are read, so most flips must be caught
    assert outcomes["refused"] > 2 * outcomes["same"], outcomes


def test_a_pruning_is_replayed_on_one_instance_of_its_example_inputs(small_file, tmp_path, monkeypatch):
    from vantrel_torch import surgeon
    traced = []
    init = surgeon.TorchGraphSurgeon.__init__
    monkeypatch.setattr(surgeon.TorchGraphSurgeon, "__init__",
                        lambda self, model, args: traced.append(args[0].shape) or init(self, model, args))
    path = str(tmp_path / "batch.pkl")
    with_example([65536, 3, 5, 5])(small_file, path)
    TorchModel(small_reference()).load_from_pkl(path, Kelvar(TorchFramework()))
    assert traced == [(1, 3, 5, 5)]


class LoadsItsVersion(nn.Linear):
    """A layer that notes the state-dict version it is loaded with."""

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, *args):
        self.loaded = local_metadata.get("version")
        super()._load_from_state_dict(state_dict, prefix, local_metadata, *args)


class Versioned(nn.Module):
    """A model that reads its state-dict version when it loads and refuses
    one it does not know, as torchvision's MNASNet does."""
    _version = 3

    def __init__(self):
        super().__init__()
        self.linear = LoadsItsVersion(4, 4)

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, *args):
        if local_metadata.get("version") != 3:
            raise ValueError("version should be 3 instead of {}".format(local_metadata.get("version")))
        super()._load_from_state_dict(state_dict, prefix, local_metadata, *args)

    def forward(self, x):
        return self.linear(x)


@pytest.mark.parametrize("write, refusal", [
    (repacked(), None),
    (repacked(as_version_2), "version should be 3 instead of None"),
], ids=["as-written", "written-before-metadata"])
def test_a_model_file_keeps_the_state_dict_versions_it_was_written_with(tmp_path, write, refusal):
    """Each module is loaded with the version it was written with, not its
    class's; a file from before the versions were kept loads as it did,
    without them."""
    written = Versioned()
    written.linear._version = 5
    good = str(tmp_path / "versioned.pkl")
    TorchModel(written).save_as("pkl", path=good)
    path = str(tmp_path / "rewritten.pkl")
    write(good, path)
    model = TorchModel(Versioned())
    if refusal is not None:
        with pytest.raises(ModelFileError, match=refusal):
            model.load_from_pkl(path, Kelvar(TorchFramework()))
        return
    restored = model.load_from_pkl(path, Kelvar(TorchFramework())).native_model
    assert restored.linear.loaded == 5
    torch.testing.assert_close(restored.linear.weight, written.linear.weight)


class ReadsItsInput(nn.Module):
    """A model whose pass reads values, so it does not run on the meta device."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 8, 3, padding=1)

    def forward(self, x):
        return self.conv(x if float(x.mean()) > -1e9 else -x)


@pytest.mark.parametrize("make", [lambda: nn.Sequential(nn.Conv2d(1, 8, 3, padding=1)), ReadsItsInput],
                         ids=["measured-on-meta", "measured-on-a-stopped-pass"])
def test_a_replay_pass_is_measured_before_it_runs(make):
    # 8 channels of 512 x 512 float32 make 8 MB, past a limit of 1 MB
    limit, native = 1 << 20, make()
    model_file._check_pass_cost(native, [{"shape": [64, 1, 16, 16], "dtype": "float32"}], limit, torch.device("cpu"))
    with pytest.raises(ValueError, match=r"\[\[1, 1, 512, 512\]\] would make more than 1048576 bytes"):
        model_file._check_pass_cost(native, [{"shape": [1, 1, 512, 512], "dtype": "float32"}], limit, torch.device("cpu"))


class Masked(nn.Module):
    """A layer with a buffer of its own that holds infinite values."""

    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(4, 4)
        self.register_buffer("mask", torch.tensor([0.0, float("-inf"), 0.0, float("-inf")]))

    def forward(self, x):
        return torch.softmax(self.linear(x) + self.mask, -1)


def test_infinite_values_the_model_holds_itself_load(tmp_path):
    path = str(tmp_path / "masked.pkl")
    TorchModel(Masked()).save_as("pkl", path=path)
    restored = TorchModel(Masked()).load_from_pkl(path, Kelvar(TorchFramework()))
    assert torch.equal(restored.native_model.mask, Masked().mask)


def test_a_replay_does_not_run_the_iterations_a_record_asks_for(small_file, tmp_path):
    # the rebuilt layers get the file's weights: a replayed decomposition only
    # has to give them their shapes, whatever iterations the record names
    path = str(tmp_path / "slow.pkl")
    rewritten(small_file, path, set_param(0, n_iter_max=10 ** 5, tol=0.0))
    started = time.monotonic()
    restored = TorchModel(small_reference()).load_from_pkl(path, Kelvar(TorchFramework()))
    assert time.monotonic() - started < 10
    assert restored.operations[0].params == {"rank": 3, "init_method": "random", "n_iter_max": 10 ** 5, "tol": 0.0}


def test_a_fifo_or_a_link_to_one_is_refused_without_blocking(small_file, tmp_path):
    fifo = str(tmp_path / "fifo.pkl")
    os.mkfifo(fifo)
    os.symlink(fifo, str(tmp_path / "link.pkl"))
    os.symlink(small_file, str(tmp_path / "good-link.pkl"))
    for name in ("fifo.pkl", "link.pkl"):
        with pytest.raises(ModelFileError, match="not a regular file"):
            TorchModel(small_reference()).load_from_pkl(str(tmp_path / name), Kelvar(TorchFramework()))
    TorchModel(small_reference()).load_from_pkl(str(tmp_path / "good-link.pkl"), Kelvar(TorchFramework()))


class SharedConv(nn.Module):
    """One convolution reachable under three names, and one Linear under two."""

    def __init__(self):
        super().__init__()
        self.a = nn.Conv2d(3, 3, 3, padding=1)
        self.b = self.a
        self.block = nn.Sequential(self.a, nn.ReLU())
        self.fc = nn.Linear(3, 3)
        self.fc_again = self.fc

    def forward(self, x):
        x = self.block(self.b(x)).mean((2, 3))
        return self.fc_again(torch.relu(self.fc(x)))


def _decompose(name, path, **params):
    return lambda model, kelvar, x: KelvarExecutor(kelvar).execute(
        model, [LayerOperation(name, model._layer_or_group_at(path), params)])


def _prune(method, *paths):
    return lambda model, kelvar, x: prune(kelvar, model, (x[:2],), [0.25] * len(paths), methods=method,
                                          layers=[model._layer_or_group_at(p) for p in paths])


def _fuse(model, kelvar, x):
    bn_fuse(kelvar, model, DefaultFlatGetter(include_linear=True, include_groups=True))


def _mlp():
    return nn.Sequential(nn.Linear(10, 16), nn.ReLU(), nn.Linear(16, 12), nn.ReLU(), nn.Linear(12, 3))


def _separable():
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                         nn.Conv2d(8, 8, 3, padding=1, groups=8), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 6, 1))


def _upsampling():
    return nn.Sequential(nn.Conv2d(3, 6, 3), nn.ConvTranspose2d(6, 5, 3, stride=2), nn.BatchNorm2d(5), nn.ReLU(),
                         nn.ConvTranspose2d(5, 4, 2), nn.BatchNorm2d(4))


ROUND_TRIPS = {
    "pruned-linear": (_mlp, (4, 10), [_prune("l2_norm", "0", "2")]),
    "svd-pruned-resliced": (_mlp, (4, 10), [_decompose("svd", "2", rank=6), _prune("l1_norm", "0"),
                                            _decompose("slicing", "2", rank=3)]),
    "tucker-resliced": (_separable, (4, 3, 5, 5), [_decompose("tucker", "6", rank=(4, 4), init_method="svd"),
                                                   _decompose("slicing", "6", rank=(2, 3))]),
    "depthwise-pruned-fused": (_separable, (4, 3, 5, 5), [_prune("random", "0"), _fuse]),
    "transposed-fused-then-pruned": (_upsampling, (4, 3, 5, 5), [_fuse, _prune("l1_norm", "0", "1")]),
    "shared-tucker-resliced": (SharedConv, (4, 3, 5, 5), [
        _decompose("tucker", "a", rank=(3, 3), init_method="svd"), _decompose("svd", "fc", rank=3),
        _decompose("slicing", "a", rank=(2, 2)), _decompose("slicing", "fc", rank=2)]),
}


def sharing(native):
    """Each module's kind and every name it goes by."""
    names = collections.defaultdict(list)
    for name, module in native.named_modules(remove_duplicate=False):
        names[id(module)].append(name)
    return sorted((type(module).__name__, names[id(module)]) for module in native.modules())


@pytest.mark.parametrize("make, shape, steps", ROUND_TRIPS.values(), ids=list(ROUND_TRIPS))
def test_a_replay_gives_the_same_modules_shapes_and_outputs(tmp_path, make, shape, steps):
    torch.manual_seed(6)
    reference = make().eval()
    for module in reference.modules():
        if isinstance(module, nn.BatchNorm2d):
            module.running_var.uniform_(0.5, 2)
    framework = TorchFramework()
    framework.initialize({})
    model = framework.parse_model(reference, {}).clone()
    x = torch.randn(*shape)
    for step in steps:
        step(model, Kelvar(framework), x)
    with torch.no_grad():
        for parameter in model.native_model.parameters():
            parameter.add_(0.01 * torch.randn_like(parameter))
    restored = in_process_round_trip(model, reference, tmp_path)
    assert sharing(restored.native_model) == sharing(model.native_model)
    assert {k: v.shape for k, v in restored.native_model.state_dict().items()} == \
        {k: v.shape for k, v in model.native_model.state_dict().items()}
    np.testing.assert_allclose(outputs(restored.native_model, x), outputs(model.native_model, x), atol=1e-6, rtol=0)
    assert restored.operations == model.operations


# what was done to the reference before its file was written; each result keeps batch norms
RELOADED_WITH_BATCH_NORMS = {
    "unchanged": [],
    "pruned": [_prune("l1_norm", "stem", "block.conv2")],
    "decomposed": [_decompose("tucker", "block.conv1", rank=(4, 4), init_method="svd")],
}


@pytest.mark.parametrize("steps", RELOADED_WITH_BATCH_NORMS.values(), ids=list(RELOADED_WITH_BATCH_NORMS))
def test_a_reloaded_model_comes_back_in_evaluation_mode(reference, digits, tmp_path, steps):
    from vantrel.job import Job

    framework = TorchFramework()
    framework.initialize({})
    model = framework.parse_model(reference, {}).clone()
    x = digits[0][:32]
    for step in steps:
        step(model, Kelvar(framework), x)
    path = str(tmp_path / "opt_model.pkl")
    assert model.save_as("pkl", path=path) == 0
    reloaded = Job.load_from_pickle(TorchFramework(), path, Net())
    statistics = {name: tensor.clone() for name, tensor in reloaded.state_dict().items() if "running_" in name}
    assert statistics
    first, second = reloaded(x), reloaded(x)  # plain passes, as a user makes them
    assert not [name for name, module in reloaded.named_modules() if module.training]
    assert torch.equal(first, second)
    np.testing.assert_allclose(first.detach().numpy(), outputs(model.native_model, x), atol=1e-5, rtol=0)
    assert all(torch.equal(tensor, reloaded.state_dict()[name]) for name, tensor in statistics.items())


class KeywordInput(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3)
        self.out = nn.Conv2d(8, 4, 1)

    def forward(self, image):
        return self.out(torch.relu(self.conv(image)))


def test_a_pruning_traced_on_keyword_inputs_is_rebuilt(tmp_path):
    torch.manual_seed(2)
    reference = KeywordInput().eval()
    framework = TorchFramework()
    model = framework.parse_model(reference, {}).clone()
    image = torch.randn(2, 3, 6, 6)
    prune(Kelvar(framework), model, {"image": image}, [0.25], methods="l1_norm",
          layers=[model._layer_or_group_at("conv")])
    restored = in_process_round_trip(model, reference, tmp_path)
    assert restored.native_model.conv.out_channels == 6 == model.native_model.conv.out_channels
    with torch.no_grad():
        torch.testing.assert_close(restored.native_model(image=image), model.native_model(image=image))


def _holding_itself():
    value = []
    value.extend([value, value])  # walked as a tree, 2**depth paths
    return value


@pytest.mark.parametrize("param, why", [
    (print, "builtin_function_or_method"),
    ({"a": _holding_itself()}, "a list that holds itself"),
    (json.loads("[" * 40 + "]" * 40), "nested deeper than 32 levels"),
], ids=["a-function", "a-list-holding-itself", "nested-too-deep"])
def test_a_record_that_cannot_be_kept_is_refused_when_saving_not_when_loading(tmp_path, param, why):
    model = TorchModel(small_reference())
    layer = model._layer_or_group_at("2")
    model.replace_layer(layer, layer, SimpleNamespace(name="identity", params={"hook": param}))
    path = str(tmp_path / "m.pkl")
    with pytest.raises(ValueError, match=r"'identity' on '2'.*" + why):
        model.save_as("pkl", path=path)
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("depth, kept", [(31, True), (32, False), (40, False)],
                         ids=["depth-31", "depth-32", "depth-40"])
def test_a_record_is_written_only_when_the_reader_takes_it_back(tmp_path, depth, kept):
    # the writer and the reader agree on how deep a parameter may nest: no
    # file is written that its own reader then refuses
    nested = json.loads("[" * depth + "1" + "]" * depth)
    model = TorchModel(small_reference())
    layer = model._layer_or_group_at("2")
    model.replace_layer(layer, layer, SimpleNamespace(name="identity", params={"hook": nested}))
    path = str(tmp_path / "m.pkl")
    if not kept:
        with pytest.raises(ValueError, match="nested deeper than"):
            model.save_as("pkl", path=path)
        return
    model.save_as("pkl", path=path)
    records, _ = model_file._read_payload(path, model_file._Limits(small_reference()))
    assert records == [("identity", {"hook": nested}, "2")]


# ---- what an export leaves on the disk ---------------------------------------------------

def plain_net():
    """A digits network of torch's own modules, which "native" can store."""
    torch.manual_seed(1)
    return nn.Sequential(nn.Conv2d(1, 4, 3), nn.ReLU(), nn.Flatten(), nn.Linear(4 * 36, 10)).eval()

@pytest.mark.parametrize("umask", [0o022, 0o077], ids=["022", "077"])
@pytest.mark.parametrize("format,extra", [("pkl", False), ("native", False), ("onnx", True)],
                         ids=["pkl", "native", "onnx"])
def test_an_exported_file_follows_the_umask(digits, tmp_path, umask, format, extra):
    path = tmp_path / ("m." + format)
    kwargs = {"dataloader": split(digits)} if extra else {}
    old = os.umask(umask)
    try:
        TorchModel(plain_net()).save_as(format, path=str(path), **kwargs)
    finally:
        os.umask(old)
    assert oct(path.stat().st_mode & 0o777) == oct(0o666 & ~umask)
    assert os.listdir(str(tmp_path)) == [path.name]


def test_an_export_removes_what_killed_writers_left_and_nothing_else(tmp_path):
    """A writer killed mid-export leaves its temporary file; the next export to
    that root removes it, but not a live writer's file, another user's, or a
    file of another naming."""
    killed = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, signal, sys
        from vantrel.core import tools
        fd, path = tools.open_temp_file(sys.argv[1], 0o666)
        os.write(fd, b"half a model")
        print(path, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """), str(tmp_path / "opt_model.onnx")], stdout=subprocess.PIPE, universal_newlines=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert killed.returncode == -9
    left = killed.stdout.strip()
    assert os.path.dirname(left) == str(tmp_path) and os.path.exists(left)
    kept = [temp_name("opt_model.pkl", os.getpid()),           # a live writer's
            ".opt_model.onnx.x87vb444",                        # not the engine's naming
            temp_name("opt_model.pkl", dead_pid(), "other-host")]  # a writer elsewhere
    others = temp_name("opt_model.h5", dead_pid())
    for name in kept + [others]:
        (tmp_path / name).write_bytes(b"x")
    if os.geteuid() == 0:
        os.chown(str(tmp_path / others), 4321, -1)
        kept.append(others)
    else:
        os.unlink(str(tmp_path / others))

    TorchModel(Net().eval()).save_as("pkl", path=str(tmp_path / "opt_model.pkl"))
    assert sorted(os.listdir(str(tmp_path))) == sorted(kept + ["opt_model.pkl"])


class FullDisk:
    """os.write that fails with ENOSPC after `room` bytes."""

    def __init__(self, room):
        self.room, self.real = room, os.write

    def __call__(self, fd, data):
        if self.room <= 0:
            import errno
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        n = self.real(fd, bytes(data[:self.room]))
        self.room -= n
        return n


@pytest.mark.parametrize("format", ["pkl", "native", "onnx"])
def test_a_full_disk_is_reported_as_such_naming_the_file_and_leaves_nothing(digits, tmp_path, monkeypatch, format):
    path = tmp_path / ("m." + format)
    path.write_bytes(b"the previous file")
    kwargs = {"dataloader": split(digits)} if format == "onnx" else {}
    monkeypatch.setattr(os, "write", FullDisk(1000))
    with pytest.raises(OSError) as caught:
        TorchModel(plain_net()).save_as(format, path=str(path), **kwargs)
    monkeypatch.undo()
    assert str(caught.value) == "[Errno 28] No space left on device: {!r}".format(str(path))
    assert os.listdir(str(tmp_path)) == [path.name] and path.read_bytes() == b"the previous file"


def test_a_failure_names_the_file_asked_for_not_the_temporary_one(tmp_path):
    target = tmp_path / "opt_model.pkl"
    target.mkdir()  # nothing can be moved onto a directory
    with pytest.raises(OSError) as caught:
        TorchModel(Net().eval()).save_as("pkl", path=str(target))
    assert caught.value.filename == str(target) and ".part" not in str(caught.value)
    assert os.listdir(str(tmp_path)) == ["opt_model.pkl"]


# ---- ONNX options and shapes ----------------------------------------------------------

def opsets(path):
    import onnx
    return {o.domain or "ai.onnx": o.version for o in onnx.load(str(path)).opset_import}


def test_the_onnx_opset_asked_for_is_the_files(digits, tmp_path):
    pytest.importorskip("onnxruntime")
    path = tmp_path / "m.onnx"
    TorchModel(Net().eval()).save_as("onnx", dataloader=split(digits), path=str(path), opset=19)
    assert opsets(path)["ai.onnx"] == 19


def test_an_opset_the_exporter_cannot_make_is_an_error_naming_it(digits, tmp_path, monkeypatch, capfd):
    """Older opsets go through a converter that fails on the network's global
    average pooling; the file is not written at another opset instead."""
    pytest.importorskip("onnxruntime")
    monkeypatch.setattr(export, "MIN_OPSET", 7)
    with pytest.raises(ValueError, match="could not make this model at opset 17"):
        TorchModel(Net().eval()).save_as("onnx", dataloader=split(digits), path=str(tmp_path / "m.onnx"), opset=17)
    assert os.listdir(str(tmp_path)) == []
    assert "Traceback" not in capfd.readouterr().err  # the converter's own report stays out of the console


def tiny_vit():
    from torchvision_support import import_torchvision
    models = import_torchvision()
    torch.manual_seed(0)
    vit = models.VisionTransformer(image_size=8, patch_size=4, num_layers=1, num_heads=2, hidden_dim=16,
                                   mlp_dim=32, num_classes=10)
    return nn.Sequential(nn.Conv2d(1, 3, 1), vit).eval()


def test_a_vit_exported_with_a_dynamic_batch_axis_runs_on_any_batch(digits, tmp_path):
    """Traced on one instance, the exporter fixes the batch of the attention's
    reshape under an input that claims any batch size."""
    ort = pytest.importorskip("onnxruntime")
    native = tiny_vit()
    path = tmp_path / "vit.onnx"
    TorchModel(native).save_as("onnx", dataloader=split(digits), path=str(path), dynamic_input="bchw", batch_size=1)
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    for n in (1, 5):
        x = digits[0][:n]
        got = session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]
        np.testing.assert_allclose(got, outputs(native, x), atol=1e-4, rtol=0)


class UserLines:
    """Stands in for the adapter's logger: the user-level lines it got."""

    def __init__(self):
        self.lines = []

    def userinfo(self, message, *args):
        self.lines.append(message % args)

    def debug(self, *args, **kwargs):
        pass


def test_a_dynamic_batch_axis_that_fails_its_check_is_fixed_with_a_user_line(digits, tmp_path, monkeypatch):
    ort = pytest.importorskip("onnxruntime")
    real = export.check_onnx

    def fails_when_dynamic(data, native, batch, example, precision, path):
        session = ort.InferenceSession(bytes(data), providers=["CPUExecutionProvider"])
        if not isinstance(session.get_inputs()[0].shape[0], int):
            raise RuntimeError("The ONNX file {} does not run on a real batch of 16: planted".format(path))
        return real(data, native, batch, example, precision, path)

    monkeypatch.setattr(export, "check_onnx", fails_when_dynamic)
    monkeypatch.setattr(export, "logger", UserLines())
    path = tmp_path / "m.onnx"
    TorchModel(Net().eval()).save_as("onnx", dataloader=split(digits), path=str(path), dynamic_input="bchw",
                                     batch_size=3)
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    assert session.get_inputs()[0].shape[0] == 3
    [line] = export.logger.lines
    assert line.startswith("{}: exported with its batch axis fixed at 3;".format(path)) and "planted" in line


# --- exports torch's exporter fails -------------------------------------------------------


def run_log_and_user_lines(records):
    from vantrel import vlogger

    return ([message for level, message in records if level == logging.DEBUG],
            [message for level, message in records if level == vlogger.USERINFO_LEVEL])


def test_a_gru_the_exporter_fails_on_with_every_axis_dynamic_is_exported_with_its_batch_axis_dynamic(
        digits, tmp_path, keep_log):
    """Fed the rows of an image, a GRU fails in torch's exporter with the
    channel axis dynamic; an LSTM or a plain RNN does not."""
    import warnings

    from digits_support import RowReader

    ort = pytest.importorskip("onnxruntime")
    records = keep_log("vantrel_torch.export")
    torch.manual_seed(0)
    native = RowReader("GRU").eval()
    path = tmp_path / "m.onnx"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert TorchModel(native).save_as("onnx", dataloader=split(digits), path=str(path), dynamic_input="bchw") == 0
    assert [str(w.message) for w in caught] == []  # the GRU's flat weights, told at every export
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    batch, *rest = session.get_inputs()[0].shape
    assert not isinstance(batch, int) and rest == [1, 8, 8]
    for n in (1, 5):
        x = digits[0][:n]
        np.testing.assert_allclose(session.run(None, {session.get_inputs()[0].name: x.numpy()})[0],
                                   outputs(native, x), atol=1e-4, rtol=0)
    run_log, user_lines = run_log_and_user_lines(records)
    assert user_lines == ['{}: exported with only its batch axis dynamic; with the axes "bchw" dynamic torch\'s '
                          'exporter failed: "RuntimeError: The size of tensor a (32) must match the size of tensor b '
                          '(96) at non-singleton dimension 2)"'.format(path)]
    assert any("Create an issue in the PyTorch GitHub repository" in line for line in run_log)
    assert any("_flat_weights" in line for line in run_log)


class DataDependent(nn.Module):
    """Flips its scores by their sum: torch's exporter cannot trace the
    branch, whatever the shapes."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(64, 10)

    def forward(self, x):
        scores = self.fc(x.flatten(1))
        return scores if float(scores.sum()) > 0 else -scores


# dynamic_input: the shapes the export is tried with, in order
EVERY_TRY_FAILS = {
    "every axis dynamic": ("bchw", 'with the axes "bchw" dynamic, with only its batch axis dynamic and with fixed '
                                   'shapes (a batch of 1)'),
    "batch axis dynamic": ("b", "with only its batch axis dynamic and with fixed shapes (a batch of 1)"),
    "fixed shapes": (None, "with fixed shapes (a batch of 1)"),
}


@pytest.mark.parametrize("dynamic_input, tried", EVERY_TRY_FAILS.values(), ids=list(EVERY_TRY_FAILS))
def test_an_export_that_fails_with_every_shape_is_one_line_naming_its_cause(digits, tmp_path, keep_log, capsys,
                                                                           dynamic_input, tried):
    records = keep_log("vantrel_torch.export")
    path = tmp_path / "m.onnx"
    with pytest.raises(RuntimeError) as raised:
        TorchModel(DataDependent().eval()).save_as("onnx", dataloader=split(digits), path=str(path),
                                                   dynamic_input=dynamic_input)
    message = str(raised.value)
    assert message.startswith("torch's exporter could not export the model for {} ({}): "
                              "GuardOnDataDependentSymNode: ".format(path, tried))
    assert message.endswith("; its whole report is in the run log") and "\n" not in message and "\x1b" not in message
    assert os.listdir(str(tmp_path)) == []
    run_log, user_lines = run_log_and_user_lines(records)
    assert user_lines == []
    failures = [line for line in run_log if line.startswith("torch's exporter failed on the model for ")]
    assert len(failures) == tried.count("with ")  # every try, its whole report
    assert all("GuardOnDataDependentSymNode" in line for line in failures)
    # torch.export prints the graph it traced so far: the run log has it, the console does not
    assert any("def forward" in line for line in run_log)
    assert "def forward" not in "".join(capsys.readouterr())


JOB_SCRIPT = textwrap.dedent('''
    import random, sys
    import torch
    from vantrel.job import Vantrel
    from vantrel_torch import TorchFramework
    from digits_support import RowReader, digits_loaders, trained_plainly

    random.seed(0)
    torch.set_num_threads(1)
    loaders = digits_loaders(384, 192)
    model = trained_plainly(lambda: RowReader(sys.argv[1]), loaders, 3)
    config = {"delta": 0.05, "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.002}, "epochs": 1},
              "honel": {"loop_params": {"epochs": 1}}}
    returned = Vantrel(TorchFramework(), loaders, model, config).run(dryrun=True)
    print("returned", type(returned).__name__)
''')


@pytest.mark.slow
@pytest.mark.parametrize("cell", ["GRU", "LSTM", "RNN"])
def test_a_job_on_a_recurrent_model_writes_its_six_files_with_the_default_export_section(cell, tmp_path):
    """A whole job, as a user runs it, in the export root it starts in: its
    console holds the engine's lines alone, none of torch's error texts,
    graphs or warnings."""
    pytest.importorskip("onnxruntime")
    pytest.importorskip("sklearn")
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + sys.path))
    run = subprocess.run([sys.executable, "-c", JOB_SCRIPT, cell], capture_output=True, text=True, env=env,
                         cwd=str(tmp_path), timeout=1200)
    console = run.stdout + run.stderr
    assert run.returncode == 0, console[-3000:]
    assert set(os.listdir(str(tmp_path))) >= {"{}.{}".format(name, extension) for name in
                                              ("ref_model", "opt_model", "second_best_model")
                                              for extension in ("onnx", "pkl")}
    assert "returned RowReader" in run.stdout.splitlines()
    for chatter in ("Could not write", "not every file could be written", "Traceback", "Create an issue", "\x1b[",
                    "Warning", "_flat_weights", "def forward", "Exception summary"):
        assert chatter not in console, chatter
    assert [line for line in console.splitlines()
            if line.endswith(("The engine successfully optimized your reference model, enjoy!",
                              "Unfortunately Vantrel was not able to optimize the reference model"))]
    retried = [line for line in console.splitlines() if "exported with only its batch axis dynamic" in line]
    assert len(retried) == (3 if cell == "GRU" else 0), retried

"""The conductor: configuration completion and its checks, task presets and
loop sections, the stage, the sanity check, the exports and the reload, on
doubles of the adapter, the model wrapper, the data splits and the composer."""
import logging
import os
import re
import stat
import sys
import time
import types

import pytest

from lookup_support import raising_property

from halcyra.profiler import Device
from vantrel.core.kelvar import Kelvar
from vantrel.core.kelvar.honel import LayerSizeHonel
from vantrel.core.loop.checkpoint import CheckpointManager
from vantrel.core.loop.helper import LOOP_SETTINGS
from vantrel.framework.framework import Framework
from vantrel.framework.functions import KnowledgeDistillation
from vantrel.vexceptions import VUserError

from vantrel import conductor as C
from vantrel.conductor import Conductor, Task


# ---- doubles ---------------------------------------------------------------------------

class Scheduler:
    asked = []

    @classmethod
    def get_default_scheduler_dict(cls, task_type):
        cls.asked.append(task_type)
        return {"name": "StepLR", "task": task_type.value}


class Tessel:
    loop_scheduler_cls = Scheduler


class Manager:
    def __init__(self, using=False, master=True):
        self.using_horovod, self.is_master_node = using, master


class Distill(KnowledgeDistillation):
    def __call__(self, native_model, batch):
        return 0.0


class UserLoss:
    def __init__(self, **kwargs):
        self.kwargs = kwargs

    def __call__(self, native_model, batch):
        return 0.0


def accuracy(native_model, split, device=Device.CPU):
    return 1.0


class Model:
    """Wrapped model: records its exports into the shared `log`."""

    def __init__(self, native_model, name=None, log=None, fail=()):
        self.native_model, self.name = native_model, name
        self.log = [] if log is None else log
        self.fail = fail  # formats whose save_as raises
        self.clones = 0

    backend = "double 1.0"

    def clone(self):
        self.clones += 1
        twin = Model(dict(self.native_model) if isinstance(self.native_model, dict) else self.native_model,
                     self.name, self.log, self.fail)
        twin.cloned_from = self
        return twin

    def save_as(self, format, **kwargs):
        self.log.append((self.name, format, kwargs))
        if format in self.fail:
            raise OSError("disk full")
        return 0

    def load_from_pkl(self, path, kelvar):
        return ("restored", self, path, kelvar)


class Split:
    def __init__(self, loader, forward_pass=None):
        self.loader, self.forward_pass = loader, forward_pass
        self.calls = []

    dataset_size = 10
    batch_size = 4

    def sample_forward(self, native_model, device):
        self.calls.append(("real", native_model, device))
        if self.loader == "fails-real":
            raise ValueError("shapes do not match")

    def sample_random_forward(self, model=None, batch_size=None, device=None):
        self.calls.append(("random", model, batch_size, device))
        if self.loader == "fails-random":
            raise TypeError("no random inputs")


class ForwardPass:
    def __init__(self, **kwargs):
        self.kwargs = kwargs


class Adapter(Framework):
    def __init__(self, manager=None):
        super().__init__()
        self.manager = manager or Manager()
        self.calls = []

    def initialize(self, config):
        self.calls.append(("initialize", config))
        super().initialize(config)
        self.get_accuracy = accuracy

    def create_tessel(self, config):
        return Tessel()

    def parse_model(self, model, config):
        self.calls.append(("parse_model", model, config))
        return super().parse_model(model, config)

    def create_dl(self, native_ds, forward_pass=None):
        self.calls.append(("create_dl", native_ds, forward_pass))
        return super().create_dl(native_ds, forward_pass)

    @property
    def horovod_manager(self):
        return self.manager

    mdl_cls = Model
    dl_cls = Split
    fp_cls = ForwardPass
    knowledge_distillation_cls = Distill
    conv2d_cls = None
    identity_layer_cls = None

    def get_conv_forward_cls(self, convlayer):
        return None

    def graph_surgeon(self, model, model_args):
        return None


def conductor(config=None, data=None, **kwargs):
    config = {"delta": 0.05} if config is None else config
    data = {"train": "train-loader", "test": "test-loader"} if data is None else data
    return Conductor(Adapter(), data, {"weights": 1}, config, **kwargs)


def staged(config=None, dryrun=False, **kwargs):
    c = conductor(config, **kwargs)
    model, splits = c.come_on_stage(dryrun=dryrun)
    return c, model, splits


@pytest.fixture
def log(monkeypatch, caplog):
    """(level, message) of the conductor's records."""
    monkeypatch.setattr(C, "logger", logging.getLogger("test.conductor"))
    caplog.set_level(logging.DEBUG, logger="test.conductor")
    return lambda: [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "test.conductor"]


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# ---- construction ----------------------------------------------------------------------

CONDUCTOR_FIELDS = ["native_data", "native_model", "config", "framework", "eval_func", "loss_function_cls",
                    "loss_function_kwargs", "forward_pass", "task_type", "capacity", "custom_profiler_functions"]


def test_construction_sets_every_field_and_keeps_the_callers_objects():
    kwargs = {}
    c = Conductor("fw", "data", "model", "cfg.yaml", None, None, None, kwargs, "fp")
    assert c.loss_function_kwargs is kwargs
    assert (c.task_type, c.capacity, c.config, c.forward_pass) == (None, -1, "cfg.yaml", "fp")
    fresh = Conductor("fw", "data", "model", {})
    assert fresh.loss_function_kwargs == {} and fresh.eval_func is None
    assert list(vars(c)) == CONDUCTOR_FIELDS


# ---- configuration completion ----------------------------------------------------------

def complete(config):
    c = conductor(config)
    c.prepare_config()
    return c.config


def test_an_empty_mapping_completes_to_the_nine_defaults(in_tmp):
    config = complete({})
    assert config == {
        "export": {"format": "onnx", "kwargs": {"root_path": str(in_tmp), "precision": "fp32",
                                                "dynamic_input": "bchw", "batch_size": 1}},
        "delta_tol": 0.1, "device": Device.CPU, "model_name": "Reference Model", "task_type": "classification",
        "compression_style": True, "bn_fusion": False, "deepsearch": False, "level": 1}
    assert list(config) == ["export", "delta_tol", "device", "model_name", "task_type", "compression_style",
                            "bn_fusion", "deepsearch", "level"]


def test_defaults_are_built_afresh_and_the_callers_mapping_is_left_alone(in_tmp):
    given = {"export": {"format": "onnx", "kwargs": {"batch_size": 8}}, "onnx_opset": 17, "delta": 0.1}
    first, second = complete(given), complete({})
    assert given == {"export": {"format": "onnx", "kwargs": {"batch_size": 8}}, "onnx_opset": 17, "delta": 0.1}
    first["export"]["kwargs"]["precision"] = "fp16"
    assert second["export"]["kwargs"]["precision"] == "fp32"


DEFAULT_KWARGS = {"precision": "fp32", "dynamic_input": "bchw", "batch_size": 1}

EXPORT_CASES = [
    ({}, "onnx", DEFAULT_KWARGS),
    ({"export": {"format": "onnx"}, "onnx_opset": 17, "onnx_precision": "fp16"},
     "onnx", dict(DEFAULT_KWARGS, opset=17, precision="fp16")),
    ({"export": {"format": "onnx", "kwargs": {"batch_size": 8}}}, "onnx", dict(DEFAULT_KWARGS, batch_size=8)),
    ({"export": {"format": "onnx", "kwargs": {"batch_size": 8, "root_path": "/out"}}, "onnx_batch_size": 2,
      "onnx_opset": 17}, "onnx", dict(DEFAULT_KWARGS, batch_size=8, opset=17, root_path="/out")),
    ({"export": {"format": "native", "kwargs": {"compress": True}}}, "native", {"compress": True}),
    ({"export": {"format": "pkl"}}, "pkl", {}),
    ({"export": {"format": "tflite", "kwargs": {"quant": "int8"}}}, "tflite", {"quant": "int8"}),
    ({"export": {"kwargs": {"batch_size": 4}}, "onnx_opset": 17}, "onnx", dict(DEFAULT_KWARGS, batch_size=4)),
    ({"onnx_opset": 17}, "onnx", DEFAULT_KWARGS),
]


@pytest.mark.parametrize("given,fmt,kwargs", EXPORT_CASES, ids=[
    "no-section", "onnx-collects-onnx-keys", "onnx-own-kwargs-kept", "onnx-own-kwargs-win-over-onnx-keys",
    "native", "pkl-gets-no-onnx-defaults", "other-format-gets-no-onnx-defaults", "no-format",
    "onnx-key-without-section"])
def test_export_section_after_completion(in_tmp, given, fmt, kwargs):
    config = complete(given)
    assert config["export"] == {"format": fmt, "kwargs": dict({"root_path": str(in_tmp)}, **kwargs)}
    for key in given:
        assert key in config  # "onnx_" keys stay at the top level


def test_root_path_is_the_working_directory_when_completed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    config = complete({"delta": 0.1})
    monkeypatch.chdir(os.path.dirname(str(tmp_path)))
    assert config["export"]["kwargs"]["root_path"] == str(tmp_path)


@pytest.mark.parametrize("device,member", [
    ("GPU", Device.GPU), ("Cpu", Device.CPU), (Device.GPU, Device.GPU), ("cpu", Device.CPU),
], ids=["GPU", "Cpu", "member", "cpu"])
def test_device_becomes_a_member(device, member):
    assert complete({"device": device})["device"] is member


@pytest.mark.parametrize("given,style", [
    ({"optimization": "latency", "compression_style": True}, False),
    ({"optimization": "compression", "compression_style": False}, False),
    ({"optimization": "compression"}, True),
], ids=["latency", "compression-keeps-users", "compression-default"])
def test_optimization_sets_the_style_and_goes(given, style):
    config = complete(given)
    assert config["compression_style"] is style and "optimization" not in config


# (id, configuration, the error the job raises, exactly): a device that `Device`
# rejects, an optimisation style other than the two
COMPLETION_ERRORS = [
    ("device-tpu", {"device": "tpu"}, ValueError, "Only device string value 'cpu' or 'gpu' is recognized"),
    ("device-empty", {"device": ""}, ValueError, "Only device string value 'cpu' or 'gpu' is recognized"),
    ("device-number", {"device": 3}, ValueError, "Only device string value 'cpu' or 'gpu' is recognized"),
    ("optimization-capitalised", {"optimization": "Latency"}, ValueError, "Unknown 'optimization' value Latency"),
    ("optimization-number", {"optimization": 2}, ValueError, "Unknown 'optimization' value 2"),
]


@pytest.mark.parametrize("config, error, message", [row[1:] for row in COMPLETION_ERRORS],
                         ids=[row[0] for row in COMPLETION_ERRORS])
def test_completion_errors_are_the_ones_named_for_them(config, error, message):
    c = conductor(dict(config, delta=0.1))
    with pytest.raises(Exception) as info:
        c.come_on_stage()
    assert type(info.value) is error and info.value.args == (message,)
    if "optimization" in config:
        assert c.config["optimization"] == config["optimization"]  # kept when it cannot be applied
    assert not [call for call in c.framework.calls if call[0] == "initialize"]


def test_other_user_keys_pass_through():
    assert complete({"delta": 0.3, "bsd": {"x": 1}})["bsd"] == {"x": 1}


# ---- YAML ------------------------------------------------------------------------------

YAML_CASES = [
    ("device: GPU\ndelta: 0.1\n", {"device": Device.GPU, "delta": 0.1}),
    ("device: Cpu\nexport:\n  format: native\n", {"device": Device.CPU}),
    ("task_type: segmentation\nonnx_opset: 13\nexport: {format: onnx}\n", {"task_type": "segmentation"}),
]


@pytest.mark.parametrize("text,expected", YAML_CASES, ids=["GPU", "Cpu-native", "onnx-options"])
def test_yaml_configuration(tmp_path, text, expected):
    path = tmp_path / "config.yaml"
    path.write_text(text)
    config = complete(str(path))
    for key, value in expected.items():
        assert config[key] == value
    if "onnx_opset" in text:
        assert config["export"]["kwargs"]["opset"] == 13


def test_yaml_that_builds_objects_is_refused_and_runs_nothing(tmp_path):
    made = tmp_path / "made-by-yaml"
    path = tmp_path / "config.yaml"
    path.write_text("delta: !!python/object/apply:os.mkdir [{!r}]\n".format(str(made)))
    with pytest.raises(__import__("yaml").constructor.ConstructorError, match="could not determine a constructor"):
        complete(str(path))
    assert not made.exists()


def test_a_file_that_is_not_yaml_raises_the_readers_error(tmp_path):
    yaml = pytest.importorskip("yaml")
    path = tmp_path / "config.yaml"
    path.write_text("delta: [\n")
    with pytest.raises(yaml.YAMLError) as info:
        complete(str(path))
    assert type(info.value) is yaml.parser.ParserError
    assert info.value.problem_mark.name == str(path)


# (anchored file, the same settings written out): anchors and aliases are
# ordinary YAML, read as if each use were written in full.
ANCHORED_YAML = [
    ("delta: 0.05\nfull_trainer: &trainer\n  optimizer: {name: Adam, lr: 0.002}\n  epochs: 3\n"
     "honel:\n  loop_params: *trainer\n",
     "delta: 0.05\nfull_trainer:\n  optimizer: {name: Adam, lr: 0.002}\n  epochs: 3\n"
     "honel:\n  loop_params:\n    optimizer: {name: Adam, lr: 0.002}\n    epochs: 3\n"),
    ("delta: 0.05\nfull_trainer: &trainer\n  optimizer: &sgd {name: SGD, lr: 0.01}\n  epochs: 3\n"
     "honel:\n  loop_params:\n    <<: *trainer\n    epochs: 1\nbsd: {tucker_rank_estimator: &half 0.5, "
     "cp_rank_estimator: *half}\n",
     "delta: 0.05\nfull_trainer: {optimizer: {name: SGD, lr: 0.01}, epochs: 3}\n"
     "honel: {loop_params: {optimizer: {name: SGD, lr: 0.01}, epochs: 1}}\n"
     "bsd: {tucker_rank_estimator: 0.5, cp_rank_estimator: 0.5}\n"),
]


@pytest.mark.parametrize("anchored,written", ANCHORED_YAML, ids=["shared-trainer", "merge-key-and-scalar"])
def test_anchors_and_aliases_read_as_the_settings_written_out(tmp_path, anchored, written):
    (tmp_path / "anchored.yaml").write_text(anchored)
    (tmp_path / "written.yaml").write_text(written)
    assert complete(str(tmp_path / "anchored.yaml")) == complete(str(tmp_path / "written.yaml"))


@pytest.mark.parametrize("text,message", [
    ("", "must hold a mapping of settings .* got nothing"),
    ("- 1\n- 2\n", "must hold a mapping of settings .* got a list"),
], ids=["empty", "list"])
def test_yaml_file_that_is_not_a_mapping(tmp_path, text, message):
    path = tmp_path / "config.yaml"
    path.write_text(text)
    with pytest.raises(VUserError, match=message) as caught:
        complete(str(path))
    assert "\n" not in str(caught.value)  # the job reports it as one line


# (file's bytes, the error it raises, its text): what the reader or the host
# says of a file, unchanged; None for a file that loads
READER_OWN = {
    "impossible-date": (b"delta: 0.1\nwhen: 2020-13-45\n", ValueError, "month must be in 1..12"),
    "not-utf8": (b"\xff\xfedelta: 0.1\n", UnicodeDecodeError,
                 "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    "many-plain-values": (b"delta: 0.1\nnotes: [" + b", ".join(b"%d" % n for n in range(20000)) + b"]\n", None,
                          None),
}


@pytest.mark.parametrize("data, error, text", READER_OWN.values(), ids=list(READER_OWN))
def test_yaml_reader_and_host_errors_come_out_unchanged(tmp_path, data, error, text):
    path = tmp_path / "config.yaml"
    path.write_bytes(data)
    if error is None:
        assert len(complete(str(path))["notes"]) == 20000  # only what aliases stand for is capped
        return
    with pytest.raises(error) as caught:
        complete(str(path))
    assert type(caught.value) is error and str(caught.value) == text


def nested_aliases(kind, levels=10):
    """A file of a few hundred bytes whose aliases of aliases stand for 9**levels values."""
    if kind == "mappings":
        lines = ["delta: 0.1", "a0: &a0 {x: 1}"]
        item = "k{j}: *a{i}"
        row = "a{n}: &a{n} {{{items}}}"
    else:
        lines = ["a0: &a0 [1, 1, 1, 1, 1, 1, 1, 1, 1]"]
        item = "*a{i}"
        row = "a{n}: &a{n} [{items}]"
    for n in range(1, levels + 1):
        lines.append(row.format(n=n, items=", ".join(item.format(i=n - 1, j=j) for j in range(9))))
    if kind == "lists":
        lines.append("delta: *a{}".format(levels))
    return "\n".join(lines) + "\n"


def chained_deep_anchors(links=16, depth=60):
    """Anchors each `depth` levels deep, each holding an alias of the one
    before at its bottom: no bracket lies deeper than `depth` + 2, the values
    `links` x `depth` deep."""
    lines = ["delta: 0.1", "a0: &a0 " + "[" * depth + "1" + "]" * depth]
    for n in range(1, links):
        lines.append("a{}: &a{} ".format(n, n) + "[" * (depth - 1) + "*a{}".format(n - 1) + "]" * (depth - 1))
    return "\n".join(lines) + "\n"


# (text, the refusal; "{file}" stands for the file's path): each is refused in
# one line naming the place and the setting, before any work.  Unbounded,
# the aliases cost gigabytes and minutes, the nesting a RecursionError, the
# integer a ValueError on one host and minutes on another, the epochs an
# OverflowError after a whole reference export and profiling.
HOSTILE_YAML = [
    (nested_aliases("mappings"), r"^The configuration file {file} holds aliases that stand for more than 10000 "
                                 r"values at line 6, column 32, in the setting 'a4': a configuration holds a few "
                                 r"dozen settings$"),
    (nested_aliases("lists"), r"^The configuration file {file} holds aliases that stand for more than 10000 values "
                              r"at line 5, column 10, in the setting 'a4': a configuration holds a few dozen "
                              r"settings$"),
    ("delta: 0.1\nloop: &l [1, *l]\n", r"^The configuration file {file} holds the alias \*l inside the value it "
                                        r"names at line 2, column 14, in the setting 'loop': a value cannot hold "
                                        r"itself$"),
    ("delta: " + "[" * 400 + "]" * 400 + "\n",
     r"^The configuration file {file} holds values nested more than 64 deep at line 1, column 71, in the setting "
     r"'delta': a configuration nests its settings a few levels deep$"),
    (chained_deep_anchors(),
     r"^The configuration file {file} holds values nested more than 64 deep at line 3, column 68, in the setting "
     r"'a1': a configuration nests its settings a few levels deep$"),
    ("delta: 0.1\nouter: " + "{k: " * 70 + "1" + "}" * 70 + "\n",
     r"^The configuration file {file} holds values nested more than 64 deep at line 2, column 257, in the setting "
     r"'outer' -> 'k' -> 'k' -> \.\.\. -> 'k' -> 'k' -> 'k': a configuration nests its settings a few levels "
     r"deep$"),
    ("delta: 1" + "0" * 4300 + "\n", r"^The configuration file {file} holds an integer of 4301 digits at line 1, "
                                     r"column 8, in the setting 'delta': no setting takes a number that long$"),
    ("delta: 0.1\nexport: {kwargs: {batch_size: 1" + "0" * 4300 + "}}\n",
     r"^The configuration file {file} holds an integer of 4301 digits at line 2, column 31, in the setting 'export' "
     r"-> 'kwargs' -> 'batch_size': no setting takes"),
    ("delta: 0.1\nfull_trainer: {epochs: 100000000000000000000}\n",
     r"^'full_trainer': Loop setting 'epochs' must be an integer of at most 1000000, got 100000000000000000000$"),
]


@pytest.mark.parametrize("text,message", HOSTILE_YAML, ids=[
    "nested-mappings", "nested-lists", "recursive-alias", "deep-nesting",
    "deep-chained-aliases", "deep-setting-path",
    "huge-integer", "huge-nested-integer", "epochs-beyond-any-run"])
def test_yaml_the_reader_cannot_hold_is_refused_in_one_line(tmp_path, text, message):
    path = tmp_path / "config.yaml"
    path.write_text(text)
    c = conductor(str(path))
    started = time.perf_counter()
    with pytest.raises(VUserError) as caught:
        c.come_on_stage()
    if len(text) < 1024:  # a bomb of aliases or brackets costs no more than the bytes it has
        assert time.perf_counter() - started < 1.0
    assert re.search(message.format(file=re.escape(repr(str(path)))), str(caught.value)), str(caught.value)[:500]
    assert "\n" not in str(caught.value)
    assert not [call for call in c.framework.calls if call[0] == "create_dl"]


@pytest.mark.parametrize("text", [
    "delta: 0.1\n" + "# a long comment\n" * 10000,
    "delta: 0.1\nnotes: [" + "1, " * 20000 + "1]\n",
    "delta: 0.1\nshared: &one [1, 2, 3]\nuses: [" + ", ".join(["*one"] * 2000) + "]\n",
], ids=["large-file", "many-values", "aliases-within-the-cap"])
def test_a_large_file_and_many_values_are_read(tmp_path, text):
    path = tmp_path / "config.yaml"
    path.write_text(text)
    assert complete(str(path))["delta"] == 0.1


def shared_lists(levels):
    value = [1] * 9
    for _ in range(levels):
        value = [value] * 9
    return value


# A value named in an error is shown from its first characters only: printed
# whole, these give lines of megabytes (or, shared, of gigabytes).
LONG_VALUES = [
    ({"delta": shared_lists(7)}, VUserError, r"'delta' must be a finite number .*got \[\[\[\[\[\[\[\[1, 1, "),
    ({"delta": "9" * 10 ** 6}, VUserError, r"got '9999"),
    ({"delta": 10 ** 100000}, VUserError, r"got <an integer of 332193 bits>"),
    ({"export": {"format": "onnx"}, "onnx_root_path": "/tmp/" + "r" * 10 ** 6}, VUserError,
     r"'root_path' is 1000005 characters long, longer than any path a system takes: '/tmp/rrr"),
]


@pytest.mark.parametrize("config,error,message", LONG_VALUES,
                         ids=["shared-lists", "long-text", "huge-integer", "root-path"])
def test_long_values_give_short_messages(in_tmp, config, error, message):
    with pytest.raises(error, match=message) as caught:
        complete(dict(config, delta=config.get("delta", 0.1)))
    assert len(str(caught.value)) < 300


def test_a_value_in_a_message_is_read_only_as_far_as_it_is_shown(in_tmp):
    shown = []

    class Item:
        def __repr__(self):
            shown.append(self)
            return "item"

    with pytest.raises(VUserError, match=r"got \[item, item, .*\.\.\.$"):
        complete({"delta": [Item()] * 10 ** 5})
    assert 0 < len(shown) < 20


def test_yaml_path_that_is_not_a_regular_file(tmp_path):
    with pytest.raises(IsADirectoryError) as expected:
        open(str(tmp_path))
    with pytest.raises(IsADirectoryError) as info:  # as opening it raises
        complete(str(tmp_path))
    assert info.value.args == expected.value.args and info.value.filename == str(tmp_path)
    fifo = tmp_path / "config.fifo"
    os.mkfifo(str(fifo))
    with pytest.raises(VUserError, match="is not a regular file"):
        complete(str(fifo))  # refused at once: nothing writes to the pipe
    with pytest.raises(FileNotFoundError):
        complete(str(tmp_path / "missing.yaml"))


# ---- the checks made before any work ----------------------------------------------------

def fn_loss(native_model, batch):
    return 0.0


CHECKS = [
    ({"config": None}, "The configuration must hold a mapping of settings"),
    ({"config": ["delta", 0.1]}, "The configuration must hold a mapping of settings .* got a list"),
    ({"config": {"target": 0.9}}, "sets 'target' but not 'delta'"),
    ({"config": {"delta": 0.1, "full_trainer": {"eval_freq": 0}}},
     r"'full_trainer' -> 'eval_freq' must be a whole number of epochs, 1 or more, got 0"),
    ({"config": {"delta": 0.1, "full_trainer": {"eval_freq": 1.5}}}, r"'eval_freq' must be a whole number"),
    ({"loss_function_cls": UserLoss()}, "loss_function_cls must be a loss class.* got an instance of UserLoss; "
                                        "give the class UserLoss itself"),
    ({"loss_function_cls": fn_loss}, "loss_function_cls must be a loss class.* got the function .*fn_loss.*; wrap it "
                                     r"in a class whose __call__\(native_model, batch\) returns the loss"),
    ({"config": {"delta": 0.1, "full_trainer": {"loss_function": {"type": UserLoss(), "kwargs": {}}}}},
     "'full_trainer' -> 'loss_function' -> 'type' must be a loss class"),
    ({"config": {"delta": 0.1, "full_trainer": {"epoch": 3, "lr": 0.1}}},
     "Unknown 'full_trainer' settings 'epoch', 'lr'; the training loop accepts optimizer, loss_function, "),
    ({"config": {"delta": 0.1, "honel": {"loop_params": {"epoch": 3}}}},
     "Unknown 'honel' -> 'loop_params' setting 'epoch'; the training loop accepts optimizer"),
    ({"config": {"delta": 0.1, "full_trainer": None}}, "'full_trainer' must be a mapping of loop settings, got None"),
    ({"config": {"delta": 0.1, "export": {"format": "native", "kwargs": [1]}}},
     "'export' -> 'kwargs' must be a mapping of export options"),
    ({"config": {"delta": 0.1, "export": "onnx"}}, "'export' must be a mapping such as"),
    ({"loss_function_cls": UserLoss, "loss_function_kwargs": ["alpha"]}, "loss_function_kwargs must be a mapping"),
    ({"config": __import__("pathlib").Path("config.yaml")},
     r"got a PosixPath; give the path of a YAML configuration file as a text: 'config.yaml'"),
    ({"config": {"delta": 0.1, "full_trainer": {"optimizer": "SGD"}}},
     r"'full_trainer': Loop setting 'optimizer' must be a mapping such as"),
    ({"config": {"delta": 0.1, "full_trainer": {"best_value": "max"}}},
     r"'full_trainer': Loop setting 'best_value' must be one of greater, lower, got 'max'"),
    ({"config": {"delta": 0.1, "honel": {"loop_params": {"timer": "always"}}}},
     r"'honel' -> 'loop_params': Loop setting 'timer' must be one of"),
    ({"config": {"delta": 0.1, "full_trainer": {"eval_func": "accuracy"}}},
     r"'full_trainer': Loop setting 'eval_func' must be a function"),
    ({"config": {"delta": 0.1, "full_trainer": {"scheduler": "StepLR"}}},
     r"'full_trainer': Loop setting 'scheduler' must be a scheduler description mapping"),
    ({"config": {"delta": 0.1, "bsd": "ab"}}, r"'bsd' must be a mapping of that plan's settings, got 'ab'"),
    ({"config": {"delta": 0.1, "bn_fuse": ["il"]}}, r"'bn_fuse' must be a mapping of that plan's settings"),
    ({"config": {"delta": float("nan")}}, r"'delta' must be a finite number .* got nan"),
    ({"config": {"delta": float("inf")}}, r"'delta' must be a finite number .* got inf"),
    ({"config": {"delta": True}}, r"'delta' must be a finite number .* got True"),
    ({"config": {"delta": "0.1"}}, r"'delta' must be a finite number .* got '0.1'"),
    ({"config": {"delta": 0.1, "delta_tol": float("nan")}}, r"'delta_tol' must be a finite number .* got nan"),
    ({"config": {"delta": 0.1, "delta_tol": "x"}}, r"'delta_tol' must be a finite number .* got 'x'"),
    ({"config": {"delta": 0.1, "full_trainer": {"epochs": float("nan")}}},
     r"'full_trainer': Loop setting 'epochs' must be an integer, got nan"),
    ({"config": {"delta": 0.1, "full_trainer": {"epochs": "ten"}}},
     r"'full_trainer': Loop setting 'epochs' must be an integer"),
    ({"config": {"delta": 0.1, "honel": {"loop_params": {"epochs": 0}}}},
     r"'honel' -> 'loop_params': Loop setting 'epochs' must be an integer of 1 or more, got 0"),
    ({"config": {"delta": 0.1, "full_trainer": {"eval_skip": -1}}},
     r"'full_trainer': Loop setting 'eval_skip' must be an integer of 0 or more, got -1"),
    ({"config": {"delta": 0.1, "full_trainer": {"early_stopping_patience": 0.5}}},
     r"'full_trainer': Loop setting 'early_stopping_patience' must be an integer, got 0.5"),
    ({"config": {"delta": 0.1, "full_trainer": {"checkpoint": {"frequency": 0}}}},
     r"'full_trainer': Loop setting 'checkpoint -> frequency' must be an integer of 1 or more, got 0"),
    ({"config": {"delta": 0.1, "honel": {"loop_params": {"optimizer": {"name": "SGD", "lr": float("inf")}}}}},
     r"'honel' -> 'loop_params': Loop setting 'optimizer -> lr' must be a finite number, got inf"),
    ({"config": {"delta": 0.1, "full_trainer": {"optimizer": {"name": "SGD", "lr": -0.1}},
                 "honel": {"loop_params": {"optimizer": {"name": "SGD", "lr": 0.01}}}}},
     r"'full_trainer': Loop setting 'optimizer -> lr' must be a positive number, got -0.1"),
    ({"config": {"delta": 0.1, "honel": {"kwargs": {"threshold": float("nan")}}}},
     r"'honel' -> 'kwargs' -> 'threshold' must be a finite number, got nan"),
    ({"config": {"delta": 0.1, "full_trainer": {"epochs": 10 ** 20}}},
     r"^'full_trainer': Loop setting 'epochs' must be an integer of at most 1000000, got 100000000000000000000$"),
    ({"config": {"delta": 0.1, "honel": {"loop_params": {"eval_freq": 2 ** 63}}}},
     r"^'honel' -> 'loop_params': Loop setting 'eval_freq' must be an integer of at most 1000000"),
]


@pytest.mark.parametrize("kwargs,message", CHECKS, ids=[
    "config-none", "config-list", "target-without-delta", "eval-freq-0", "eval-freq-float", "loss-instance",
    "loss-function", "trainer-loss-instance", "trainer-unknown-keys",
    "loop-params-unknown-key", "trainer-none", "native-kwargs-not-mapping",
    "export-not-mapping", "loss-kwargs-not-mapping", "config-pathlib", "optimizer-text", "best-value",
    "finetune-timer", "eval-func-text", "scheduler-text",
    "bsd-text", "bn-fuse-list", "delta-nan", "delta-inf", "delta-bool", "delta-text",
    "delta-tol-nan", "delta-tol-text", "epochs-nan", "epochs-text", "finetune-epochs-0", "eval-skip-negative",
    "patience-float", "checkpoint-frequency-0", "finetune-lr-inf", "trainer-lr-negative", "threshold-nan",
    "epochs-beyond-any-run", "finetune-eval-freq-beyond-any-run"])
def test_configuration_is_checked_before_any_work(kwargs, message):
    kwargs = dict(kwargs)
    config = kwargs.pop("config", {"delta": 0.1})
    c = Conductor(Adapter(), {"train": "t", "test": "t"}, {}, config, **kwargs)
    with pytest.raises(VUserError, match=message):
        c.come_on_stage()
    assert not [call for call in c.framework.calls if call[0] == "create_dl"]


@pytest.mark.parametrize("task_type", ["detection", "Classification", 3, None, ["classification"]],
                         ids=["misspelt", "letter-case", "number", "none", "list"])
def test_an_unknown_task_type_fails_the_member_lookup_before_any_work(task_type):
    with pytest.raises(ValueError) as expected:
        Task(task_type)
    c = conductor({"delta": 0.1, "task_type": task_type})
    with pytest.raises(ValueError) as info:
        c.come_on_stage()
    assert type(info.value) is type(expected.value) and info.value.args == expected.value.args
    assert c.framework.calls == []  # the adapter is not initialised, no model wrapped


def test_a_delta_that_cannot_be_read_as_a_number(failed_lookup):
    """An ordinary error makes it no finite number; a Ctrl-C is the user's."""
    failure, raised = failed_lookup

    class Unconvertible:
        def __float__(self):
            raise failure

    c = Conductor(Adapter(), {"train": "t", "test": "t"}, {}, {"delta": Unconvertible()})
    with pytest.raises(raised or VUserError):
        c.come_on_stage()


def test_unknown_settings_list_every_accepted_one():
    c = conductor({"delta": 0.1, "full_trainer": {"epoch": 3}})
    with pytest.raises(VUserError) as info:
        c.come_on_stage()
    assert str(info.value).endswith("; the training loop accepts " + ", ".join(LOOP_SETTINGS))


# ---- task presets and loop sections ----------------------------------------------------

CLS_TRAINER = {
    "optimizer": {"name": "SGD", "lr": 0.1}, "eval_split": "test", "eval_freq": 1, "eval_skip": 5,
    "eval_key": "accuracy", "epochs": 100, "best_value": "greater", "early_stopping_patience": 31, "timer": "both",
    "device": Device.CPU, "scheduler": {"name": "StepLR", "task": "classification"}, "loop_test": False}
OD_TRAINER = dict(CLS_TRAINER, optimizer={"name": "SGD", "lr": 0.001}, eval_freq=2, eval_skip=10, eval_key="mAP",
                  early_stopping_patience=15, scheduler={"name": "StepLR", "task": "object_detection"})
SEG_TRAINER = dict(OD_TRAINER, scheduler={"name": "StepLR", "task": "segmentation"})
CUSTOM_GIVEN = {"optimizer": {"name": "Adam", "lr": 0.01}, "epochs": 3, "eval_freq": 1, "eval_skip": 0,
                "eval_key": "score", "early_stopping_patience": 2, "scheduler": {"name": "StepLR"}}

TRAINER_KEYS = ["optimizer", "loss_function", "eval_func", "eval_split", "eval_freq", "eval_skip", "eval_key",
                "epochs", "best_value", "early_stopping_patience", "timer", "device", "scheduler", "checkpoint",
                "loop_test"]

PRESETS = [
    # task type, extra configuration, bsd, "level" stays, trainer values, fine-tuning (optimizer, epochs), frequency
    ("classification", {}, {"ab_pattern": "a", "tucker_cp_ratio": 1, "capacity": 2}, False, CLS_TRAINER,
     ({"name": "SGD", "lr": 0.01}, 2), 5),
    ("classification", {"level": 2}, {"ab_pattern": "ab", "tucker_cp_ratio": 1, "capacity": 2}, False,
     CLS_TRAINER, ({"name": "SGD", "lr": 0.01}, 2), 5),
    ("classification", {"level": 2, "bsd": {"ab_pattern": "b", "x": 1}}, {"ab_pattern": "b", "x": 1}, True,
     CLS_TRAINER, ({"name": "SGD", "lr": 0.01}, 2), 5),
    ("object_detection", {"level": 2, "bsd": {"ab_pattern": "b", "x": 1}},
     {"ab_pattern": "a", "tucker_cp_ratio": 1, "capacity": -1, "x": 1}, False, OD_TRAINER,
     ({"name": "SGD", "lr": 0.001}, 1), 2),
    ("segmentation", {}, {"ab_pattern": "a", "tucker_cp_ratio": 1, "capacity": -1}, False, SEG_TRAINER,
     ({"name": "SGD", "lr": 0.001}, 1), 2),
    ("__custom__", {"full_trainer": CUSTOM_GIVEN, "honel": {"loop_params": {"epochs": 1}}},
     {"ab_pattern": "a", "tucker_cp_ratio": 1, "capacity": -1}, False,
     dict(CLS_TRAINER, **CUSTOM_GIVEN), ({"name": "Adam", "lr": 0.005}, 1), 5),
]


@pytest.mark.parametrize("task,extra,bsd,level_stays,trainer,finetune,frequency", PRESETS, ids=[
    "cls", "cls-level-2", "cls-own-bsd", "od-own-bsd-level-2", "seg", "custom"])
def test_presets_per_task_type(task, extra, bsd, level_stays, trainer, finetune, frequency):
    kwargs = {} if task == "classification" else {"eval_func": accuracy, "loss_function_cls": UserLoss}
    c, model, _ = staged(dict({"delta": 0.1, "task_type": task}, **extra), **kwargs)
    config = c.config
    assert c.task_type is Task(task)
    assert config["bsd"] == bsd
    assert ("level" in config) is level_stays
    ft = config["full_trainer"]
    assert list(ft) == TRAINER_KEYS
    assert {k: v for k, v in ft.items() if k in trainer} == trainer
    assert isinstance(ft["checkpoint"]["manager"], CheckpointManager)
    assert ft["checkpoint"]["frequency"] == frequency
    honel = config["honel"]
    assert (honel["type"], honel["kwargs"]) == (LayerSizeHonel, {"threshold": 0.15})
    params = honel["loop_params"]
    assert list(params) == ["optimizer", "loss_function", "timer", "device", "epochs", "loop_test"]
    assert (params["optimizer"], params["epochs"]) == finetune
    for key in ("eval_func", "eval_split", "eval_key"):
        assert config[key] is ft[key] or config[key] == ft[key]
    if task == "classification":
        assert c.capacity == 2 and c.eval_func is accuracy
        assert ft["loss_function"] == {"type": Distill, "kwargs": {"teacher": model, "device": Device.CPU}}
    else:
        assert c.capacity == -1 and ft["loss_function"] == {"type": UserLoss, "kwargs": {}}


def test_loop_sections_are_new_objects_per_job():
    first, _, _ = staged()
    second, _, _ = staged()
    a, b = first.config["full_trainer"], second.config["full_trainer"]
    assert a["checkpoint"]["manager"] is not b["checkpoint"]["manager"]
    assert a["loss_function"] is not first.config["honel"]["loop_params"]["loss_function"]


@pytest.mark.parametrize("trainer,message", [
    ({}, "Keys from 'full_trainer' in set '{'early_stopping_patience', 'epochs', 'eval_freq', 'eval_key', "
         "'eval_skip', 'optimizer', 'scheduler'}' are undefined and need values"),
    (CUSTOM_GIVEN,
     "Keys from {'honel': 'loop_params'} in set '{'epochs'}' are undefined and need values"),
    (dict(CUSTOM_GIVEN, epochs=None, epoch=3),  # the undefined key first, before the unknown one
     "Keys from 'full_trainer' in set '{'epochs'}' are undefined and need values"),
], ids=["trainer", "loop-params", "trainer-with-an-unknown-key"])
def test_custom_task_without_loop_values(trainer, message):
    c = conductor({"delta": 0.1, "task_type": "__custom__", "full_trainer": trainer},
                  eval_func=accuracy, loss_function_cls=UserLoss)
    with pytest.raises(KeyError) as info:
        c.come_on_stage()
    assert type(info.value) is KeyError and info.value.args == (message,)


@pytest.mark.parametrize("lr,derived", [(0.01, 0.005), (0.1, 0.05), (0.001, 0.001), (0.0015, 0.001),
                                        (0.0005, 0.0005)],
                         ids=["half", "half-large", "floor", "floor-reached", "never-above-users"])
def test_fine_tuning_learning_rate_is_derived_from_the_users(lr, derived):
    optimizer = {"name": "Adam", "lr": lr, "betas": (0.9, 0.99)}
    c, _, _ = staged({"delta": 0.1, "full_trainer": {"optimizer": optimizer}})
    assert c.config["honel"]["loop_params"]["optimizer"] == dict(optimizer, lr=pytest.approx(derived))
    assert optimizer["lr"] == lr  # the user's mapping keeps its rate


def test_users_fine_tuning_optimizer_is_kept():
    own = {"name": "SGD", "lr": 0.3}
    c, _, _ = staged({"delta": 0.1, "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.01}},
                      "honel": {"loop_params": {"optimizer": own}}})
    assert c.config["honel"]["loop_params"]["optimizer"] == own


@pytest.mark.parametrize("task_type", ["classification", "object_detection"])
def test_derived_rate_needs_the_users_lr(task_type):
    with pytest.raises(KeyError) as info:
        staged({"delta": 0.1, "task_type": task_type, "full_trainer": {"optimizer": {"name": "Adam"}}},
               eval_func=accuracy, loss_function_cls=UserLoss)
    assert type(info.value) is KeyError and info.value.args == ("lr",)


@pytest.mark.parametrize("level,message", [
    (3, "^Invalid level value 3 should be 1 or 2$"), (0.5, "^Invalid level value 0 should be 1 or 2$"),
    ("high", "^Invalid level value 'high' should be 1 or 2$"),
    (10 ** 100000, "^Invalid level value <an integer of 332193 bits> should be 1 or 2$"),
], ids=["3", "0.5", "text", "huge"])
def test_invalid_level(level, message):
    with pytest.raises(ValueError, match=message):
        staged({"delta": 0.1, "level": level})


def test_level_one_as_a_float_counts_as_one():
    c, _, _ = staged({"delta": 0.1, "level": 1.0})
    assert c.config["bsd"]["ab_pattern"] == "a"


@pytest.mark.parametrize("dryrun", [True, 1], ids=["true", "truthy"])
def test_dryrun_reaches_both_loops_as_a_bool(dryrun, log):
    c, _, _ = staged(dryrun=dryrun)
    assert c.config["full_trainer"]["loop_test"] is True
    assert c.config["honel"]["loop_params"]["loop_test"] is True
    assert (logging.INFO, "--***-- THIS IS A DRYRUN --***--") in log()


def configured(native_model, split, device=None):
    return 0.0


# (id, configuration beside "delta", the eval_func argument, the evaluation settings the top level and the
# loops end with, the user's lines about them): "full_trainer" wins, and the user hears what it replaced
EVALUATION_SETTINGS = [
    ("top-level-replaced", {"eval_split": "val", "eval_key": "top1"}, None, (accuracy, "test", "accuracy"),
     ["The top-level 'eval_split' 'val' is replaced by 'full_trainer' -> 'eval_split' 'test': give it under "
      "'full_trainer'",
      "The top-level 'eval_key' 'top1' is replaced by 'full_trainer' -> 'eval_key' 'accuracy': give it under "
      "'full_trainer'"]),
    ("trainers-own", {"full_trainer": {"eval_split": "val", "eval_key": "top1"}}, None, (accuracy, "val", "top1"),
     []),
    ("trainers-own-over-top-level", {"eval_split": "val", "full_trainer": {"eval_split": "test"}}, None,
     (accuracy, "test", "accuracy"),
     ["The top-level 'eval_split' 'val' is replaced by 'full_trainer' -> 'eval_split' 'test': give it under "
      "'full_trainer'"]),
    ("configured-function-over-the-argument", {"full_trainer": {"eval_func": configured}}, accuracy,
     (configured, "test", "accuracy"),
     ["The job evaluates with 'full_trainer' -> 'eval_func' configured; the eval_func argument accuracy is not "
      "used"]),
    ("top-level-function-replaced", {"eval_func": configured}, accuracy, (accuracy, "test", "accuracy"),
     ["The top-level 'eval_func' configured is replaced by 'full_trainer' -> 'eval_func' accuracy: give it under "
      "'full_trainer'"]),
    ("top-level-none", {"eval_func": None}, None, (accuracy, "test", "accuracy"),
     ["The top-level 'eval_func' None is replaced by 'full_trainer' -> 'eval_func' accuracy: give it under "
      "'full_trainer'"]),
]


@pytest.mark.parametrize("config, argument, settings, lines", [row[1:] for row in EVALUATION_SETTINGS],
                         ids=[row[0] for row in EVALUATION_SETTINGS])
def test_the_loops_evaluation_settings_win(log, config, argument, settings, lines):
    from vantrel.vlogger import USERINFO_LEVEL
    c, _, _ = staged(dict(config, delta=0.1), eval_func=argument)
    keys = ("eval_func", "eval_split", "eval_key")
    assert tuple(c.config[k] for k in keys) == tuple(c.config["full_trainer"][k] for k in keys) == settings
    assert [m for level, m in log() if level == USERINFO_LEVEL and "eval_" in m] == lines


def test_classification_evaluates_with_the_configured_function_over_the_accuracy():
    c, _, _ = staged({"delta": 0.1, "full_trainer": {"eval_func": configured}})
    assert c.eval_func is accuracy  # the adapter's
    assert c.config["full_trainer"]["eval_func"] is configured and c.config["eval_func"] is configured


def test_presets_log_what_they_replace(log):
    staged({"delta": 0.1, "task_type": "object_detection", "level": 2,
            "bsd": {"ab_pattern": "b", "capacity": 2, "tucker_cp_ratio": 1}},
           eval_func=accuracy, loss_function_cls=UserLoss)
    lines = [m for level, m in log() if level == logging.INFO]
    assert "The object_detection preset searches at level 1; the configured level 2 is not used" in lines
    assert "The object_detection preset sets 'bsd' -> 'ab_pattern' to 'a' in place of the configured 'b'" in lines
    assert "The object_detection preset sets 'bsd' -> 'capacity' to -1 in place of the configured 2" in lines
    assert not [m for m in lines if "tucker_cp_ratio" in m]


class OwnDistill(KnowledgeDistillation):
    def __call__(self, native_model, batch):
        return 1.0


@pytest.mark.parametrize("loss,kwargs,lines", [
    (OwnDistill, {"temperature": 2}, [
        "The classification preset uses the distillation loss Distill in place of OwnDistill",
        "The classification preset builds the distillation loss with the teacher and the device only; the loss "
        "keyword arguments 'temperature' are not used"]),
    (None, None, []),
    (Distill, {}, []),
], ids=["own-subclass", "none", "adapters-own"])
def test_classification_distillation_default(loss, kwargs, lines, log):
    c, model, _ = staged(loss_function_cls=loss, loss_function_kwargs=kwargs)
    assert (c.loss_function_cls, c.loss_function_kwargs) == (Distill, {"teacher": model, "device": Device.CPU})
    assert [m for level, m in log() if "preset" in m] == lines


def test_classification_keeps_a_users_own_loss():
    kwargs = {"w": 2}
    c, _, _ = staged(loss_function_cls=UserLoss, loss_function_kwargs=kwargs)
    assert (c.loss_function_cls, c.loss_function_kwargs) == (UserLoss, {"w": 2})
    assert c.config["full_trainer"]["loss_function"] == {"type": UserLoss, "kwargs": {"w": 2}}
    c.config["full_trainer"]["loss_function"]["kwargs"]["w"] = 3
    assert kwargs == {"w": 2}


def test_classification_default_loss_needs_the_model():
    c = conductor()
    c.prepare_config()
    c.framework.initialize(c.config)
    with pytest.raises(AssertionError) as info:
        c.parse_task_type(model=None)
    assert info.value.args == ()


@pytest.mark.parametrize("config,kwargs,message", [
    ({"task_type": "__custom__", "delta": 0.1}, {}, "Missing eval_func"),
    ({"task_type": "__custom__", "delta": 0.1, "eval_func": accuracy}, {}, "Missing eval_func"),
    ({"task_type": "__custom__", "delta": 0.1, "full_trainer": dict(CUSTOM_GIVEN, eval_func=accuracy),
      "honel": {"loop_params": {"epochs": 1}}}, {"loss_function_cls": UserLoss}, "Missing eval_func"),
    ({"task_type": "segmentation", "delta": 0.1, "full_trainer": {"eval_func": accuracy}},
     {"loss_function_cls": UserLoss}, "Missing eval_func"),
    ({"task_type": "__custom__", "delta": 0.1}, {"eval_func": accuracy}, "Missing loss_function_cls"),
    ({}, {}, "No delta or target value found"),
    ({"delat": 0.1, "delta_tol": 0.2}, {}, "No delta or target value found"),
], ids=["eval-func", "eval-func-at-the-top-level-only", "eval-func-in-the-loops-only",
        "eval-func-in-the-loops-only-segmentation", "loss", "delta", "delta-misspelt"])
def test_assertions_of_the_task_checks(config, kwargs, message):
    with pytest.raises(AssertionError) as info:
        staged(config, **kwargs)
    assert info.value.args == (message,)


def test_the_toolkits_loss_check_is_asked_before_any_work(monkeypatch):
    def check_loss_class(self, loss_type):
        if loss_type is UserLoss:
            raise TypeError("wrap it")

    monkeypatch.setattr(Tessel, "check_loss_class", check_loss_class, raising=False)
    c = conductor(loss_function_cls=UserLoss)
    with pytest.raises(VUserError, match="^loss_function_cls: wrap it$"):
        c.come_on_stage()
    assert not [call for call in c.framework.calls if call[0] == "create_dl"]


def test_a_device_this_machine_lacks_is_refused_before_any_work(monkeypatch):
    def check_device(self, device):
        if device is Device.GPU:
            raise ValueError("no CUDA device")

    monkeypatch.setattr(Tessel, "check_device", check_device, raising=False)
    assert staged({"delta": 0.1, "device": "cpu"})[0].config["device"] is Device.CPU
    c = conductor({"delta": 0.1, "device": "GPU"})
    with pytest.raises(VUserError, match="^'device' is Device.GPU, which this machine cannot use: no CUDA device$"):
        c.come_on_stage()
    assert not [call for call in c.framework.calls if call[0] == "create_dl"]


# ---- sanity check ----------------------------------------------------------------------

def checked(data, config=None):
    c = conductor(config, data=data)
    model, splits = c.come_on_stage()
    return c, model, splits


@pytest.mark.parametrize("data,config,error,message,calls", [
    ({"test": "x"}, None, AssertionError, "^'train' keyword in data_split dict should be present$", []),
    ({"train": "ok"}, None, AssertionError, r"^Specified 'eval_split' test keyword should be present in data_split$",
     []),
    ({"train": "fails-real", "test": "x"}, None, RuntimeError,
     "^Ill defined ForwardPass object, unable to perform a pass. An Exception was raised:\nshapes do not match$",
     ["real"]),
    ({"train": "fails-random", "test": "x"}, None, RuntimeError,
     "^Ill defined ForwardPass object, unable to perform a random pass. An Exception was raised:\nno random inputs$",
     ["real", "random"]),
], ids=["no-train", "no-eval-split", "real-pass-fails", "random-pass-fails"])
def test_sanity_check_failures(data, config, error, message, calls, log):
    c, model, splits = checked(data, config)
    with pytest.raises(error, match=message) as info:
        c.sanity_check(model, splits)
    assert type(info.value) is error
    if "train" in splits:
        assert [call[0] for call in splits["train"].calls] == calls
    if error is RuntimeError:
        assert isinstance(info.value.__context__, (ValueError, TypeError))
    lines = [m for _, m in log() if "forward passes" in m or "Success" in m]
    assert lines == ([] if not calls else ["Trying forward passes on training data..."])


def test_sanity_check_looks_for_the_loops_evaluation_split():
    c, model, splits = checked({"train": "ok", "test": "x"}, {"delta": 0.1, "full_trainer": {"eval_split": "val"}})
    assert c.config["eval_split"] == "val"
    with pytest.raises(AssertionError) as info:
        c.sanity_check(model, splits)
    assert info.value.args == ("Specified 'eval_split' val keyword should be present in data_split",)


def test_sanity_check_passes_on_a_clone_with_random_batch_size_none(log):
    c, model, splits = checked({"train": "ok", "val": "x"}, {"delta": 0.1, "full_trainer": {"eval_split": "train"}})
    c.sanity_check(model, splits)
    (real, random) = splits["train"].calls
    assert real == ("real", model.native_model, Device.CPU)
    assert random == ("random", model.native_model, None, Device.CPU)
    assert model.clones == 1
    assert [m for _, m in log()][-2:] == ["Trying forward passes on training data...", "...Success"]


# ---- exports ---------------------------------------------------------------------------

def exported(config, name="opt_model", is_ref=False, fail=()):
    c, model, splits = staged(config)
    model.fail = fail
    model.name = name
    before = repr(c.config["export"])
    result = c.export(model, splits, name, is_ref=is_ref)
    assert repr(c.config["export"]) == before
    return result, model.log, splits


EXPORT_ROWS = [
    ({}, False, "onnx", "opt_model.onnx", {"dynamic_input": "bchw", "batch_size": 1, "precision": "fp32"}),
    ({"export": {"format": "onnx"}, "onnx_precision": "fp16"}, False, "onnx", "opt_model.onnx",
     {"dynamic_input": "bchw", "batch_size": 1, "precision": "fp16"}),
    ({"export": {"format": "onnx"}, "onnx_precision": "fp16"}, True, "onnx", "ref_model.onnx",
     {"dynamic_input": "bchw", "batch_size": 1, "precision": "fp32"}),
    ({"export": {"format": "native", "kwargs": {"opt": 1}}}, False, "native", "opt_model.h5", {"opt": 1}),
    ({"export": {"format": "tflite"}}, False, "tflite", None, {}),
]


@pytest.mark.parametrize("config,is_ref,fmt,file,kwargs", EXPORT_ROWS, ids=[
    "onnx", "onnx-configured-precision", "onnx-reference-fp32", "native", "other-format"])
def test_export_rows_and_paths(in_tmp, config, is_ref, fmt, file, kwargs):
    name = "ref_model" if is_ref else "opt_model"
    result, calls, splits = exported(dict(config, delta=0.1), name, is_ref)
    assert result == 0
    pkl, first = calls
    assert pkl == (name, "pkl", {"path": str(in_tmp / (name + ".pkl"))})
    expected = dict(kwargs)
    if fmt == "onnx":
        expected.update(device=Device.CPU, dataloader=splits["train"])
    if file:
        expected["path"] = str(in_tmp / file)
    assert first == (name, fmt, expected)
    assert "root_path" not in first[2]


def test_export_root_follows_the_configuration_not_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c, model, splits = staged()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    c.export(model, splits, "opt_model")
    assert [kwargs["path"] for _, _, kwargs in model.log] == [str(tmp_path / "opt_model.pkl"),
                                                               str(tmp_path / "opt_model.onnx")]


def test_relative_export_root_resolves_at_each_export(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    c, model, splits = staged({"delta": 0.1, "export": {"format": "native", "kwargs": {"root_path": "out"}}})
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path / "sub")
    c.export(model, splits, "opt_model")
    assert model.log[0][2]["path"] == str(tmp_path / "sub" / "out" / "opt_model.pkl")


def test_non_master_process_writes_nothing():
    c, model, splits = staged()
    c.framework.manager = Manager(using=True, master=False)
    assert c.export(model, splits, "opt_model") == 0 and model.log == []


@pytest.mark.parametrize("fail,lines", [
    ((), []),
    (("onnx",), [(logging.ERROR, "Could not write {onnx}: OSError: disk full")]),
    (("pkl",), [(logging.ERROR, "Could not write {pkl}: OSError: disk full")]),
    (("pkl", "onnx"), [(logging.ERROR, "Could not write {pkl}: OSError: disk full"),
                       (logging.ERROR, "Could not write {onnx}: OSError: disk full")]),
], ids=["none-fails", "onnx-fails", "pkl-fails", "both-fail"])
def test_a_failed_file_is_one_error_line_and_the_export_goes_on(in_tmp, fail, lines, log):
    """A written file says nothing; one that could not be written, one error line."""
    c, model, splits = staged({"delta": 0.1})
    model.fail = fail
    before = len(log())
    result = c.export(model, splits, "opt_model")
    assert [fmt for _, fmt, _ in model.log] == ["pkl", "onnx"]
    paths = {"pkl": in_tmp / "opt_model.pkl", "onnx": in_tmp / "opt_model.onnx"}
    got = log()[before:]
    assert got == [(level, m.format(**paths)) for level, m in lines]
    assert (result is None) == ("onnx" in fail)


def test_an_error_code_counts_as_a_failure(in_tmp, log, monkeypatch):
    monkeypatch.setattr(Model, "save_as", lambda self, format, **kw: 3 if format == "onnx" else 0)
    c, model, splits = staged()
    c.export(model, splits, "opt_model")
    assert (logging.ERROR, "Could not write {}: the model wrapper returned the error code 3".format(
        in_tmp / "opt_model.onnx")) in log()


def test_format_pkl_writes_each_file_once_and_reports_no_failure(in_tmp, log):
    result, calls, _ = exported({"delta": 0.1, "export": {"format": "pkl"}})
    assert result == 0 and calls == [("opt_model", "pkl", {"path": str(in_tmp / "opt_model.pkl")})]
    assert [level for level, _ in log()].count(logging.ERROR) == 0


EXPORT_NAMES = ("ref_model", "opt_model", "second_best_model")
EARLIER_FILES = ["{}.{}".format(name, ext) for name in EXPORT_NAMES for ext in ("pkl", "onnx", "h5")]


def _earlier_run(root):
    for name in EARLIER_FILES + ["notes.txt"]:
        (root / name).write_text("an earlier run's")


def _writing(monkeypatch, interrupt_at=None):
    """Makes the model double write each file it is given a path for, with
    the text of the model's `label` ("this run's" unless set), and raise a
    Ctrl-C in place of the file named `interrupt_at`."""
    def save_as(self, format, **kwargs):
        self.log.append((self.name, format, kwargs))
        if os.path.basename(kwargs.get("path", "")) == interrupt_at:
            raise KeyboardInterrupt
        with open(kwargs["path"], "w") as f:
            f.write(getattr(self, "label", "this run's"))
        return 0

    monkeypatch.setattr(Model, "save_as", save_as)


# (id, configuration, the file whose writing a Ctrl-C stops, this run's files then)
RUNS_OVER_AN_EARLIER_ONE = [
    ("complete", {}, None, ["ref_model.pkl", "ref_model.onnx", "opt_model.pkl", "opt_model.onnx",
                            "second_best_model.pkl", "second_best_model.onnx"]),
    ("native", {"export": {"format": "native"}}, None,
     ["ref_model.pkl", "ref_model.h5", "opt_model.pkl", "opt_model.h5", "second_best_model.pkl",
      "second_best_model.h5"]),
    ("ctrl-c-after-opt-pkl", {}, "opt_model.onnx", ["ref_model.pkl", "ref_model.onnx", "opt_model.pkl"]),
    ("ctrl-c-at-the-first-file", {}, "ref_model.pkl", []),
]


@pytest.mark.parametrize("config, interrupt_at, written", [row[1:] for row in RUNS_OVER_AN_EARLIER_ONE],
                         ids=[row[0] for row in RUNS_OVER_AN_EARLIER_ONE])
def test_an_earlier_runs_files_go_aside_before_the_first_export(in_tmp, composer, log, monkeypatch, config,
                                                                 interrupt_at, written):
    """Every file an earlier run left under the three names, in any format,
    is set aside before this run writes its first one: whenever the run
    stops, no earlier file stands beside this run's.  Other files stay."""
    _earlier_run(in_tmp)
    _writing(monkeypatch, interrupt_at)
    c = conductor(dict(config, delta=0.1))
    if interrupt_at is None:
        c.showtime()
    else:
        with pytest.raises(KeyboardInterrupt):
            c.showtime()
    expected = {f + ".stale": "an earlier run's" for f in EARLIER_FILES}
    expected.update({f: "this run's" for f in written}, **{"notes.txt": "an earlier run's"})
    assert _entries(in_tmp) == expected
    said = [m for _, m in log() if m.startswith("The older exported files were set aside")]
    assert said == ["The older exported files were set aside, so that none passes for this run's: " +
                    ", ".join("{0} -> {0}.stale".format(in_tmp / f) for f in EARLIER_FILES)]


def _export_step(c, staged, step):
    if step == "showtime":
        c.showtime()
        return
    model, splits = staged
    if step == "ref":
        c.export(model, splits, "ref_model", is_ref=True)
    elif step == "best":
        c.export_best_model(model, splits, True)
    else:
        c._exit_stage(model, splits, True)


ONE_BY_ONE = ["ref", "best", "exit"]
PKL_FILES = ["ref_model.pkl", "opt_model.pkl", "second_best_model.pkl"]

# (id, steps as (job, operation), what each export name then holds, the
# earlier set-asides by name)
EXPORT_SEQUENCES = [
    ("one-by-one", [(0, s) for s in ONE_BY_ONE], {f: "job 0" for f in PKL_FILES}, {}),
    ("showtime", [(0, "showtime")], {f: "job 0" for f in PKL_FILES}, {}),
    ("one-by-one-twice", [(0, s) for s in ONE_BY_ONE * 2], {f: "job 0" for f in PKL_FILES}, {}),
    ("two-jobs", [(0, s) for s in ONE_BY_ONE] + [(1, s) for s in ONE_BY_ONE], {f: "job 1" for f in PKL_FILES},
     {f + ".stale.1": "job 0" for f in PKL_FILES}),
    ("a-job-after-a-showtime", [(0, "showtime")] + [(1, s) for s in ONE_BY_ONE], {f: "job 1" for f in PKL_FILES},
     {f + ".stale.1": "job 0" for f in PKL_FILES}),
    ("a-second-job-exporting-only-its-reference", [(0, s) for s in ONE_BY_ONE] + [(1, "ref")],
     {"ref_model.pkl": "job 1"}, {f + ".stale.1": "job 0" for f in PKL_FILES}),
]


@pytest.mark.parametrize("steps, standing, set_aside", [row[1:] for row in EXPORT_SEQUENCES],
                         ids=[row[0] for row in EXPORT_SEQUENCES])
def test_a_job_sets_aside_earlier_files_once_and_never_its_own(in_tmp, composer, log, monkeypatch, steps, standing,
                                                              set_aside):
    """A job's exports, inside `showtime` or called one by one, set aside an
    earlier job's files before the first of them, and never a file that the
    same job wrote; a new job sets aside every file that came before it."""
    _earlier_run(in_tmp)
    _writing(monkeypatch)
    jobs = {}
    for job, step in steps:
        if job not in jobs:
            c = conductor({"delta": 0.1, "export": {"format": "pkl"}})
            jobs[job] = (c, None if step == "showtime" else c.come_on_stage())
        monkeypatch.setattr(Model, "label", "job {}".format(job), raising=False)
        _export_step(*jobs[job], step)
    expected = {f + ".stale": "an earlier run's" for f in EARLIER_FILES}
    expected.update(standing, **set_aside)
    expected["notes.txt"] = "an earlier run's"
    assert _entries(in_tmp) == expected
    for c, _ in jobs.values():
        assert list(vars(c)) == CONDUCTOR_FIELDS  # the record of the cleared roots is not one of them
    said = [m for _, m in log() if m.startswith("The older exported files were set aside")]
    assert len(said) == len(jobs)


def test_a_thousand_earlier_set_asides_do_not_stop_an_export(in_tmp, log):
    """A job rerun into one folder night after night: the old file goes to
    the next free name, however many came before it, and nothing earlier is
    touched."""
    (in_tmp / "opt_model.pkl").write_text("an earlier run's")
    earlier = {"opt_model.pkl.stale": "run 0"}
    earlier.update({"opt_model.pkl.stale.{}".format(n): "run {}".format(n) for n in range(1, 1001)})
    for name, text in earlier.items():
        (in_tmp / name).write_text(text)
    result, written, _ = exported({"delta": 0.1, "export": {"format": "pkl"}})
    assert result == 0 and [w[1] for w in written] == ["pkl"]
    assert _entries(in_tmp) == dict(earlier, **{"opt_model.pkl.stale.1001": "an earlier run's"})
    assert [m for level, m in log() if level >= logging.WARNING] == []


def test_a_file_that_cannot_be_set_aside_stays_and_no_export_is_written_beside_it(in_tmp, composer, log,
                                                                                    monkeypatch):
    """The earlier run's file is not this run's to remove: it stays, every
    export fails naming it, and the closing line says so."""
    import errno
    _earlier_run(in_tmp)
    _writing(monkeypatch)
    stuck = str(in_tmp / "second_best_model.h5")
    link, replace = os.link, os.replace

    def refusing(move):
        def moving(src, dst, *args, **kwargs):
            if str(src) == stuck:
                raise PermissionError(errno.EPERM, "Operation not permitted", str(src))
            return move(src, dst, *args, **kwargs)
        return moving

    monkeypatch.setattr(os, "link", refusing(link))
    monkeypatch.setattr(os, "replace", refusing(replace))
    result = conductor({"delta": 0.1}).showtime()
    assert result.name == "best"
    expected = {f + ".stale": "an earlier run's" for f in EARLIER_FILES if f != "second_best_model.h5"}
    expected.update({"second_best_model.h5": "an earlier run's", "notes.txt": "an earlier run's"})
    assert _entries(in_tmp) == expected
    files = [str(in_tmp / (name + ext)) for name in EXPORT_NAMES for ext in (".pkl", ".onnx")]
    why = ("an earlier run's file could not be set aside, and none of this run's is written beside it: {} "
           "([Errno 1] Operation not permitted: {!r})".format(stuck, stuck))
    assert [m for level, m in log() if level == logging.ERROR] == ["Could not write {}: {}".format(f, why)
                                                                   for f in files]
    assert log()[-1] == (logging.INFO, "The engine optimized your reference model, but not every file could be "
                                       "written: " + ", ".join(files))


def _plant(root, name, kind):
    path = root / name
    if kind == "link":
        (root / "victim").write_text("another file")
        os.symlink(str(root / "victim"), str(path))
    elif kind == "dangling-link":
        os.symlink(str(root / "nowhere"), str(path))
    elif kind == "directory":
        path.mkdir()
        (path / "inside").write_text("kept")
    elif kind == "fifo":
        os.mkfifo(str(path))
    else:
        path.write_text(kind)


def _entries(root):
    """Each entry of ``root``, as what it is: a link's target, a directory's
    names, a FIFO, a file's text."""
    shown = {}
    for name in os.listdir(str(root)):
        path = root / name
        if path.is_symlink():
            shown[name] = "-> " + os.readlink(str(path))
        elif path.is_dir():
            shown[name] = sorted(os.listdir(str(path)))
        elif stat.S_ISFIFO(path.stat().st_mode):
            shown[name] = "fifo"
        else:
            shown[name] = path.read_text()
    return shown


# (planted beside the export: name -> what, where this run's set-aside goes)
SET_ASIDE = {
    "first": ({}, "opt_model.onnx.stale"),
    "second": ({"opt_model.onnx.stale": "the run before"}, "opt_model.onnx.stale.1"),
    "third": ({"opt_model.onnx.stale": "two runs before", "opt_model.onnx.stale.1": "the run before"},
              "opt_model.onnx.stale.2"),
    "a-gap": ({"opt_model.onnx.stale": "two runs before", "opt_model.onnx.stale.2": "kept"},
              "opt_model.onnx.stale.1"),
    "a-link": ({"opt_model.onnx.stale": "link"}, "opt_model.onnx.stale.1"),
    "a-dangling-link": ({"opt_model.onnx.stale": "dangling-link"}, "opt_model.onnx.stale.1"),
    "a-directory": ({"opt_model.onnx.stale": "directory"}, "opt_model.onnx.stale.1"),
    "a-fifo": ({"opt_model.onnx.stale": "fifo"}, "opt_model.onnx.stale.1"),
}


@pytest.mark.parametrize("hard_links", [True, False], ids=["hard-links", "no-hard-links"])
@pytest.mark.parametrize("planted, aside", SET_ASIDE.values(), ids=list(SET_ASIDE))
def test_a_set_aside_never_replaces_nor_follows_what_holds_its_name(in_tmp, log, monkeypatch, planted, aside,
                                                                     hard_links):
    """The earlier run's file goes to the first free name; whatever holds a
    name before it (an earlier set-aside, a link, a directory, a FIFO) stays
    as it was, and so does what a link points to.  A file system without hard
    links gives the same names."""
    import errno
    (in_tmp / "opt_model.onnx").write_text("an earlier run's")
    for name, kind in planted.items():
        _plant(in_tmp, name, kind)
    before = _entries(in_tmp)
    if not hard_links:
        def link(*args, **kwargs):
            raise OSError(errno.EPERM, "Operation not permitted")
        monkeypatch.setattr(os, "link", link)
    exported({"delta": 0.1}, fail=("onnx",))
    expected = dict(before, **{aside: "an earlier run's"})
    del expected["opt_model.onnx"]
    assert _entries(in_tmp) == expected
    assert (logging.INFO, "The older exported files were set aside, so that none passes for this run's: "
                          "{} -> {}".format(in_tmp / "opt_model.onnx", in_tmp / aside)) in log()


# what the removal of the new name meets when the file, linked to it, cannot
# be removed from its old one: the entries left, or the error that leaves the export
UNDONE_SET_ASIDE = [
    ("new-name-removed", None, {"opt_model.onnx": "an earlier run's"}),
    ("interrupted", KeyboardInterrupt, KeyboardInterrupt),
]


@pytest.mark.parametrize("meets, outcome", [row[1:] for row in UNDONE_SET_ASIDE],
                         ids=[row[0] for row in UNDONE_SET_ASIDE])
def test_a_set_aside_that_cannot_finish_keeps_the_file_under_its_one_name(in_tmp, log, monkeypatch, meets,
                                                                          outcome):
    """The old name holds on (a sticky directory, a file system that refuses
    the removal): the new name goes again, the file is not removed and
    nothing is written beside it, and a Ctrl-C met on the way is the user's,
    not a detail of a failed move."""
    import errno
    unlink = os.unlink
    (in_tmp / "opt_model.onnx").write_text("an earlier run's")

    def holding_on(path, *args, **kwargs):
        if os.path.basename(path) == "opt_model.onnx":
            raise OSError(errno.EPERM, "Operation not permitted", path)
        if meets is not None:
            raise meets()
        unlink(path, *args, **kwargs)

    monkeypatch.setattr(os, "unlink", holding_on)
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            exported({"delta": 0.1})
        return
    result, calls, _ = exported({"delta": 0.1})
    assert result is None and calls == []
    assert _entries(in_tmp) == outcome
    assert [m for level, m in log() if level == logging.ERROR][-1].endswith(
        "beside it: {} ([Errno 1] Operation not permitted: {!r})".format(in_tmp / "opt_model.onnx",
                                                                         str(in_tmp / "opt_model.onnx")))


def test_a_full_disk_is_said_in_words(in_tmp, log, monkeypatch):
    import errno

    def save_as(self, format, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device", kwargs["path"])

    monkeypatch.setattr(Model, "save_as", save_as)
    c, model, splits = staged()
    c.export(model, splits, "opt_model")
    onnx = str(in_tmp / "opt_model.onnx")
    assert (logging.ERROR, "Could not write {0}: OSError: [Errno 28] No space left on device: {0!r} (the disk is full: "
            "make room in {1}, or set another 'root_path')".format(onnx, in_tmp)) in log()


# ---- export settings refused before any work ---------------------------------------------

class Untouched:
    """A composer that must never be built."""
    made = []

    def __init__(self, *args):
        Untouched.made.append(self)
        raise AssertionError("the search began")


def unwritable(root):
    os.chmod(str(root), 0o555)
    return root


# (id, configuration given the scratch root, what the error says); each mistake
# is refused before any file is written or any forward pass is run
EXPORT_MISTAKES = [
    ("root-missing", lambda root: {"export": {"format": "onnx", "kwargs": {"root_path": str(root / "missing")}}},
     "The export root {!r} ('root_path' of the export options) does not exist"),
    ("root-is-a-file", lambda root: {"export": {"format": "onnx"}, "onnx_root_path": str(root / "file")},
     "The export root {!r} ('root_path' of the export options) is not a directory"),
    ("root-not-writable", lambda root: {"export": {"format": "native", "kwargs": {"root_path": str(
        unwritable(root / "closed"))}}}, "is not writable by the current user"),
    ("onnx-option-misspelt", lambda root: {"export": {"format": "onnx"}, "onnx_opsett": 18},
     "save_as('onnx') does not take 'opsett'; it takes 'precision', 'dynamic_input', 'batch_size', 'opset'"),
    ("onnx-opset-too-old", lambda root: {"export": {"format": "onnx"}, "onnx_opset": 17},
     "'opset' must be an ONNX opset version from 18 to"),
    ("onnx-precision", lambda root: {"export": {"format": "onnx", "kwargs": {"precision": "int8"}}},
     "'precision' must be one of ['fp16', 'fp32'], got 'int8'"),
    ("onnx-default-format-batch", lambda root: {"export": {"kwargs": {"batch_size": 0}}},
     "'batch_size' must be a positive integer, got 0"),
    ("unknown-format", lambda root: {"export": {"format": "tflite"}},
     "unknown format 'tflite'; the torch model is saved as 'onnx', 'native' or 'pkl'"),
    ("native-option", lambda root: {"export": {"format": "native", "kwargs": {"batch_size": 8}}},
     "save_as('native') takes only the keyword 'path'"),
    ("onnx-option-in-the-section", lambda root: {"export": {"format": "onnx", "opset": 18}},
     "The configuration key 'export' -> 'opset' is not a setting of the 'export' section: it is 'export' -> "
     "'kwargs' -> 'opset'; give it there"),
    ("onnx-option-misspelt-in-kwargs", lambda root: {"export": {"kwargs": {"dynamic_inputs": "b"}}},
     "did you mean 'export' -> 'kwargs' -> 'dynamic_input'?"),
    ("device-in-kwargs", lambda root: {"export": {"kwargs": {"device": "cpu"}}},
     "'export' -> 'kwargs' -> 'device' is not a setting of the 'export' -> 'kwargs' section: it is the top-level "
     "setting 'device'; give it there"),
]


def test_a_wrapper_whose_export_check_cannot_be_looked_up(in_tmp, monkeypatch, failed_lookup):
    """An ordinary error says the wrapper has no check of its own; a Ctrl-C stops the stage."""
    failure, raised = failed_lookup
    monkeypatch.setattr(Model, "check_export", raising_property(failure), raising=False)
    if raised is not None:
        with pytest.raises(raised):
            staged({"delta": 0.1})
        return
    _, model, _ = staged({"delta": 0.1})
    assert isinstance(model, Model)


@pytest.mark.parametrize("settings,message", [row[1:] for row in EXPORT_MISTAKES], ids=[r[0] for r in EXPORT_MISTAKES])
def test_export_mistakes_are_refused_before_any_work(tmp_path, monkeypatch, settings, message):
    torch = pytest.importorskip("torch")
    from vantrel_torch import TorchFramework

    if "writable" in message and os.geteuid() == 0:
        pytest.skip("every directory is writable by root")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_text("not a directory")
    (tmp_path / "closed").mkdir()
    config = dict(settings(tmp_path), delta=0.01)
    before = sorted(os.listdir(str(tmp_path)))
    install_composer(monkeypatch, Untouched)
    passes = []
    native = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(64, 10))
    native.register_forward_pre_hook(lambda module, args: passes.append(1))
    loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(torch.zeros(8, 1, 8, 8),
                                                                        torch.zeros(8, dtype=torch.int64)))
    job = Conductor(TorchFramework(), {"train": loader, "test": loader}, native, config)
    with pytest.raises(VUserError) as refused:
        job.showtime()
    root = config.get("onnx_root_path", config["export"].get("kwargs", {}).get("root_path"))
    assert message.format(root) in str(refused.value)
    assert sorted(os.listdir(str(tmp_path))) == before and passes == [] and Untouched.made == []


SUCCESS = "The engine successfully optimized your reference model, enjoy!"
FAILURE = "Unfortunately Vantrel was not able to optimize the reference model"


@pytest.mark.parametrize("best,second,masterpiece,names,returned,closing", [
    ("best", "second", True, ["opt_model", "second_best_model"], "best", SUCCESS),
    ("best", None, True, ["opt_model", "second_best_model"], "best", SUCCESS),
    (None, "second", False, ["second_best_model"], "second", FAILURE),
    (None, None, False, [], None, FAILURE),
    ("best", None, 0, ["opt_model", "second_best_model"], "best", FAILURE),
], ids=["both", "no-second-best", "no-best", "neither", "not-a-masterpiece"])
def test_exit_stage(in_tmp, best, second, masterpiece, names, returned, closing, log):
    c, model, splits = staged()
    shared = []
    models = {key: Model({}, key, shared) for key in ("best", "second")}
    result = c.exit_stage(models.get(best), splits, masterpiece, second_best=models.get(second))
    assert result is models.get(returned)
    exported_as = [os.path.basename(kwargs["path"]) for _, _, kwargs in shared]
    assert exported_as == [n + ext for n in names for ext in (".pkl", ".onnx")]
    if best is not None and second is None:
        assert {model_name for model_name, _, _ in shared} == {"best"}
    assert log()[-1] == (logging.INFO, closing)


def test_a_failed_export_is_not_followed_by_the_success_line(in_tmp, log):
    c, model, splits = staged()
    best = Model({}, "best", fail=("onnx",))
    assert c.exit_stage(best, splits, True) is best
    assert [os.path.basename(kw["path"]) for _, _, kw in best.log] == [
        "opt_model.pkl", "opt_model.onnx", "second_best_model.pkl", "second_best_model.onnx"]
    lines = [m for _, m in log()]
    assert SUCCESS not in lines
    assert lines[-1] == "The engine optimized your reference model, but not every file could be written: {}, {}".format(
        in_tmp / "opt_model.onnx", in_tmp / "second_best_model.onnx")


def test_non_master_still_logs_the_closing_line(log):
    c, model, splits = staged()
    c.framework.manager = Manager(using=True, master=False)
    best = Model({}, "best")
    assert c.exit_stage(best, splits, True) is best and best.log == []
    assert log()[-1] == (logging.INFO, SUCCESS)


def test_load_from_pickle_rebuilds_on_a_clone_through_a_kelvar(log):
    fw = Adapter()
    native = {"weights": 1}
    tag, model, path, kelvar = Conductor.load_from_pickle(fw, "/x/opt_model.pkl", native)
    assert tag == "restored" and path == "/x/opt_model.pkl"
    assert model.cloned_from.native_model is native and model.cloned_from.name is None
    assert isinstance(kelvar, Kelvar) and kelvar.framework is fw
    assert fw.calls[0] == ("initialize", {}) and fw.calls[1][2] == {}
    assert log() == []


def test_load_from_pickle_replays_under_the_engine_thread_count(monkeypatch, blas_pool):
    seen = []

    def load_from_pkl(self, path, kelvar):
        seen.append(blas_pool())
        return ("restored", self, path, kelvar)

    monkeypatch.setattr(Model, "load_from_pkl", load_from_pkl)
    assert Conductor.load_from_pickle(Adapter(), "/x/opt_model.pkl", {})[0] == "restored"
    assert seen == [{1}] and blas_pool() == {2}


# ---- the stage -------------------------------------------------------------------------

class Composer:
    made = []

    def __init__(self, framework, data_splits, model, config, custom_profiler_functions):
        self.args = (framework, data_splits, model, config, custom_profiler_functions)
        Composer.made.append(self)

    def play(self):
        framework, splits, model, config, _ = self.args
        config["target"] = config["ref_target"] = 0.5
        C.logger.info("composer plays")
        best = model.clone()
        best.name = "best"
        return [best, True, None]


def install_composer(monkeypatch, cls):
    """Puts `cls` in place of the composer's class (on a module of its own
    when the composer is not built) and empties its record of instances."""
    try:
        import vantrel.composer as module
    except ModuleNotFoundError:
        module = types.ModuleType("vantrel.composer")
        monkeypatch.setitem(sys.modules, "vantrel.composer", module)
    monkeypatch.setattr(module, "Composer", cls, raising=False)
    cls.made.clear()
    return cls


@pytest.fixture
def composer(monkeypatch):
    # The doubles of the adapter build no plan: the plan checks are recorded, not run.
    monkeypatch.setattr(Conductor, "_check_plan_settings",
                        lambda self, model, data_splits: C.logger.info("plan settings checked"))
    return install_composer(monkeypatch, Composer)


@pytest.mark.parametrize("cache,line", [("1", "Vantrel Caching enabled"), ("true", "Vantrel Caching disabled")],
                         ids=["enabled", "not-1"])
def test_showtime_reports_the_cache_as_the_environment_says(in_tmp, composer, log, monkeypatch, cache, line):
    monkeypatch.setenv("VANTREL_CACHE", cache)
    conductor().showtime(dryrun=True)
    lines = [m for _, m in log()]
    assert lines.index(line) + 1 == lines.index("--***-- THIS IS A DRYRUN --***--")
    assert lines.index("--***-- THIS IS A DRYRUN --***--") + 1 == lines.index("Backend: double 1.0")


def test_showtime_runs_the_stages_in_order(in_tmp, composer, log, monkeypatch):
    monkeypatch.setenv("VANTREL_CACHE", "1")
    c = conductor({"delta": 0.1}, custom_profiler_functions=None)
    result = c.showtime()
    assert result.name == "best"
    assert list(vars(c)) == CONDUCTOR_FIELDS  # a whole job adds none
    (made,) = composer.made
    assert made.args[3] is c.config and made.args[4] is None
    assert c.config["target"] == 0.5
    lines = [m for _, m in log()]
    order = [lines.index(m) for m in ("Vantrel Caching enabled", "Backend: double 1.0",
                                      "Parsed task type <Task.CLS: 'classification'>",
                                      "Trying forward passes on training data...", "...Success",
                                      "plan settings checked",
                                      "Evaluating the reference model on the 'test' split...",
                                      "Test dataset size: 10 instances", "Train dataset size: 10 instances",
                                      "composer plays", SUCCESS)]
    assert order == sorted(order)
    assert lines[0].startswith("Args: ")
    written = [os.path.basename(kw["path"]) for _, _, kw in result.log]
    assert written == ["ref_model.pkl", "ref_model.onnx", "opt_model.pkl", "opt_model.onnx",
                       "second_best_model.pkl", "second_best_model.onnx"]


def test_a_failed_sanity_check_exports_nothing(composer):
    c = conductor(data={"train": "fails-real", "test": "t"})
    with pytest.raises(RuntimeError, match="unable to perform a pass"):
        c.showtime()
    assert composer.made == []


def test_conduct_unpacks_exactly_three(composer, monkeypatch):
    c, model, splits = staged()
    monkeypatch.setattr(Composer, "play", lambda self: (1, 2))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        c.conduct(model, splits)
    monkeypatch.setattr(Composer, "play", lambda self: iter((1, 2, 3)))
    assert c.conduct(model, splits) == (1, 2, 3)


CONDUCTOR_IMPORTS = [
    ("Enum", "enum"), ("os", None), ("yaml", None), ("Device", "halcyra.profiler"),
    ("ComputeEvalMetric", "halcyra.profiler"), ("vlogger", None),
    ("Composer", "vantrel.composer"), ("CheckpointManager", "vantrel.core.loop.checkpoint"),
    ("update_dict", "vantrel.core.tools"), ("Kelvar", "vantrel.core.kelvar"),
    ("LayerSizeHonel", "vantrel.core.kelvar.honel"), ("KnowledgeDistillation", "vantrel.framework.functions"),
    ("VantrelCache", "vantrel.vcache"), ("NetworkCapacity", "vantrel.plans.plan"),
]


def test_the_module_holds_what_it_imports():
    import importlib

    for name, source in CONDUCTOR_IMPORTS:
        expected = importlib.import_module("vantrel.vlogger" if name == "vlogger" else name) if source is None \
            else getattr(importlib.import_module(source), name)
        assert getattr(C, name) is expected, name


def test_names_replaced_on_the_conductors_own_module_are_used(monkeypatch):
    monkeypatch.setattr(C, "Composer", Composer)
    Composer.made.clear()

    class Manager(CheckpointManager):
        pass

    class Honel(LayerSizeHonel):
        pass

    monkeypatch.setattr(C, "CheckpointManager", Manager)
    monkeypatch.setattr(C, "LayerSizeHonel", Honel)
    c, model, splits = staged()
    assert type(c.config["full_trainer"]["checkpoint"]["manager"]) is Manager
    assert c.config["honel"]["type"] is Honel
    assert c.conduct(model, splits)[0].name == "best" and len(Composer.made) == 1


# ---- with the PyTorch adapter ----------------------------------------------------------

def torch_job(native, config=None, images=None, **kwargs):
    torch = pytest.importorskip("torch")
    from vantrel_torch import TorchFramework

    images = torch.rand(24, 1, 8, 8) if images is None else images
    labels = torch.randint(0, 10, (24,))
    loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(images, labels), batch_size=8)
    c = Conductor(TorchFramework(), {"train": loader, "test": loader}, native, config or {"delta": 0.1}, **kwargs)
    model, splits = c.come_on_stage()
    return c, model, splits


def torch_classifier(features=64):
    from torch import nn
    return nn.Sequential(nn.Flatten(), nn.Linear(features, 10))


def refuses_negative_pixels():
    torch = pytest.importorskip("torch")

    class PixelsOnly(torch.nn.Module):
        """Works on images in [0, 1], as the real data is; random inputs are not."""

        def __init__(self):
            super().__init__()
            self.net = torch_classifier()

        def forward(self, x):
            if bool((x < 0).any()):
                raise ValueError("pixels must lie in [0, 1]")
            return self.net(x)

    return PixelsOnly()


@pytest.mark.parametrize("make,message", [
    (lambda: torch_classifier(features=63), "unable to perform a pass. An Exception was raised:\n.*shapes? "),
    (refuses_negative_pixels, "unable to perform a random pass. An Exception was raised:\npixels must lie in"),
], ids=["fails-on-real-data", "fails-on-random-data"])
def test_sanity_check_on_a_torch_model(make, message, log):
    pytest.importorskip("torch")
    native = make()
    c, model, splits = torch_job(native)
    before = {k: v.clone() for k, v in native.state_dict().items()}
    with pytest.raises(RuntimeError, match=message):
        c.sanity_check(model, splits)
    assert all((before[k] == v).all() for k, v in native.state_dict().items())
    assert "...Success" not in [m for _, m in log()]


def test_sanity_check_passes_on_a_sound_torch_model(log):
    pytest.importorskip("torch")
    c, model, splits = torch_job(torch_classifier())
    c.sanity_check(model, splits)
    assert [m for _, m in log()][-1] == "...Success"


def spoiled(native, name, value):
    """`native` with the first value of its parameter or buffer `name` set to `value`."""
    import torch
    with torch.no_grad():
        native.state_dict(keep_vars=True)[name].view(-1)[0] = value
    return native


def one_column(*tail):
    from torch import nn
    return nn.Sequential(nn.Flatten(), nn.Linear(64, 1), *tail)


def normed_classifier():
    from torch import nn
    return nn.Sequential(nn.Flatten(), nn.BatchNorm1d(64), nn.Linear(64, 10)).eval()


def on_square_roots():
    """A classifier of the square roots of the pixels: finite on the data, NaN on random inputs."""
    from torch import nn

    class Roots(nn.Sequential):
        def forward(self, x):
            return super().forward(x.sqrt())

    return Roots(nn.Flatten(), nn.Linear(64, 10))


def masked_classifier(*masked):
    """A classifier whose scores of the classes `masked` names are -inf, from
    a buffer: a hand-written mask of classes that never occur."""
    import torch
    from torch import nn

    class Masked(nn.Sequential):
        def __init__(self):
            super().__init__(nn.Flatten(), nn.Linear(64, 10))
            mask = torch.zeros(10)
            mask[list(masked)] = float("-inf")
            self.register_buffer("mask", mask)

        def forward(self, x):
            return super().forward(x) + self.mask

    return Masked()


def nan_images():
    import torch
    return torch.full((24, 1, 8, 8), float("nan"))


CUSTOM_TASK = {"delta": 0.1, "task_type": "__custom__",
               "full_trainer": dict(CUSTOM_GIVEN, scheduler={"name": "StepLR", "step_size": 1}),
               "honel": {"loop_params": {"epochs": 1}}}
NOT_FINITE = r"a model that computes NaN or infinity cannot be evaluated or optimised"
PRESET_CANNOT_TRAIN = (r"^The task type 'classification' \(the default\) trains the model with a distillation loss over "
                       r"class scores, and the model's output on a training batch ")
CUSTOM_ADVICE = r"For a model that is no classifier, such as a regression, set \"task_type\": \"__custom__\" and give a loss"

# (the model, the images, the job's configuration and arguments, the refusal or None): a model is refused when it
# holds or computes NaN or infinity on real data (a mask's -inf beside finite class scores is neither), or when the
# classification preset's own loss cannot train it
REFERENCE_REFUSALS = [
    pytest.param(lambda: spoiled(torch_classifier(), "1.bias", float("nan")), None, None, {},
                 r"^The reference model holds values that are not finite, in its parameter '1\.bias' \(1 of its 10 "
                 r"values is NaN\): " + NOT_FINITE + r"; give a model whose parameters are all finite and whose "
                 r"buffers hold no NaN$", id="nan-bias"),
    pytest.param(lambda: spoiled(torch_classifier(), "1.weight", float("-inf")), None, None, {},
                 r"^The reference model holds values that are not finite, in its parameter '1\.weight' \(1 of its "
                 r"640 values is infinite\)", id="inf-weight"),
    pytest.param(lambda: spoiled(normed_classifier(), "1.running_var", float("nan")), None, None, {},
                 r"^The reference model holds values that are not finite, in its buffer '1\.running_var' \(1 of its 64 "
                 r"values is NaN\)", id="nan-buffer"),
    pytest.param(lambda: spoiled(normed_classifier(), "1.running_mean", float("inf")), None, None, {},
                 r"^The output of the forward pass on a training batch is not finite \(80 of its 80 values are "
                 r"infinite, in rows whose highest value is not finite\), though the batch's inputs are finite: " +
                 NOT_FINITE, id="inf-buffer-overflowing-the-output"),
    pytest.param(lambda: masked_classifier(9), None, None, {}, None, id="masked-class"),
    pytest.param(lambda: masked_classifier(*range(10)), None, None, {},
                 r"^The output of the forward pass on a training batch is not finite \(80 of its 80 values are "
                 r"infinite, in rows whose highest value is not finite\), though the batch's inputs are finite: " +
                 NOT_FINITE, id="every-class-masked"),
    pytest.param(torch_classifier, nan_images, None, {},
                 r"^The output of the forward pass on a training batch is not finite \(80 of its 80 values are NaN\), "
                 r"and neither are the batch's inputs \(512 of its 512 values are NaN\): give data whose inputs are "
                 r"finite$", id="nan-inputs"),
    pytest.param(lambda: torch_classifier().apply(lambda m: m.weight.data.fill_(1e38) if hasattr(m, "weight") else 0),
                 None, None, {}, r"^The output of the forward pass on a training batch is not finite \(\d+ of its 80 "
                                 r"values are infinite, in rows whose highest value is not finite\), though the batch's "
                                 r"inputs are finite: " + NOT_FINITE,
                 id="overflow"),
    pytest.param(on_square_roots, None, None, {}, None, id="nan-on-random-inputs-only"),
    pytest.param(one_column, None, None, {}, PRESET_CANNOT_TRAIN + r"has shape \(8, 1\): one column, .*the "
                                              r"distillation loss is 0 and no fine-tuning changes the model\. " +
                 CUSTOM_ADVICE, id="one-column"),
    pytest.param(lambda: one_column(__import__("torch").nn.Flatten(0)), None, None, {},
                 PRESET_CANNOT_TRAIN + r"is of shape \(8,\), not logits of shape \(batch, classes\)\. " + CUSTOM_ADVICE,
                 id="flat-output"),
    pytest.param(one_column, None, {"delta": 0.1, "full_trainer": {"loss_function": {"type": UserLoss}}}, {},
                 PRESET_CANNOT_TRAIN + r"has shape \(8, 1\)", id="preset-loss-in-the-fine-tunings-only"),
    pytest.param(one_column, None, None, {"loss_function_cls": UserLoss}, None, id="one-column-own-loss"),
    pytest.param(one_column, None, CUSTOM_TASK, {"loss_function_cls": UserLoss, "eval_func": accuracy}, None,
                 id="one-column-custom-task"),
]


@pytest.mark.parametrize("make, images, config, kwargs, refusal", REFERENCE_REFUSALS)
def test_a_reference_that_computes_nan_or_that_the_preset_cannot_train_is_refused(make, images, config, kwargs,
                                                                                   refusal, log):
    pytest.importorskip("torch")
    c, model, splits = torch_job(make(), config, images=images() if images else None, **kwargs)
    if refusal is None:
        c.sanity_check(model, splits)
        assert [m for _, m in log()][-1] == "...Success"
        return
    with pytest.raises(VUserError, match=refusal):
        c.sanity_check(model, splits)
    assert "...Success" not in [m for _, m in log()]


def test_a_torch_loss_module_is_refused_with_how_to_wrap_it():
    torch = pytest.importorskip("torch")
    with pytest.raises(VUserError, match=r"^loss_function_cls: CrossEntropyLoss is a torch loss computed as "
                                         r"loss\(output, target\)"):
        torch_job(torch_classifier(), loss_function_cls=torch.nn.CrossEntropyLoss)
    with pytest.raises(VUserError, match=r"^'full_trainer' -> 'loss_function' -> 'type': MSELoss is a torch loss"):
        torch_job(torch_classifier(), {"delta": 0.1, "task_type": "__custom__", "full_trainer": dict(
            CUSTOM_GIVEN, loss_function={"type": torch.nn.MSELoss}), "honel": {"loop_params": {"epochs": 1}}},
            eval_func=accuracy, loss_function_cls=UserLoss)


# ---- mistakes refused before the reference model is exported ---------------------------

def digits_support_module():
    pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    sys.path.insert(0, os.path.dirname(__file__))
    try:
        import digits_support
    finally:
        sys.path.pop(0)
    return digits_support


@pytest.fixture(scope="module")
def digits_cnn():
    """(digits loaders, a SmallCNN trained one epoch): a real model whose
    reference accuracy is well above the deltas the cases below accept."""
    support = digits_support_module()
    loaders = support.digits_loaders(train_size=512, test_size=256)
    return loaders, support.trained_plainly(support.SmallCNN, loaders, epochs=1)


def takes_no_device(native_model, split):
    return 1.0


def frozen(native):
    native = __import__("copy").deepcopy(native)
    for p in native.parameters():
        p.requires_grad_(False)
    return native


# (change to a sound configuration, change to the job's arguments, message, evaluations allowed): every mistake
# is a VUserError naming the setting, or (error, message) where the error is one named for the condition; the
# delta checks need the reference's metric, hence its one evaluation.  A None in the change deletes a key of the
# sound configuration, or sets any other key to None.
UPFRONT = [
    ({"full_trainer": {"optimizer": {"name": "adam", "lr": 0.01}}}, {},
     r"^'full_trainer' -> 'optimizer': Unknown optimizer 'adam'; torch\.optim offers .*\bAdam\b", 0),
    ({"honel": {"loop_params": {"scheduler": {"name": "Steplr"}}}}, {},
     r"^'honel' -> 'loop_params' -> 'scheduler': Unknown scheduler 'Steplr'", 0),
    ({}, {"eval_func": takes_no_device},
     r"^'eval_func' takes_no_device\(native_model, split\) cannot be called as the job calls it, "
     r"eval_func\(native_model, data_split, device=device\)", 0),
    ({"full_trainer": {"eval_func": takes_no_device}}, {"eval_func": None},
     r"^'eval_func' takes_no_device\(native_model, split\) cannot be called", 0),
    ({}, {"model": frozen},
     r"^The model cannot be fine-tuned: none of its \d+ parameter tensors requires a gradient", 0),
    ({"delta": 2}, {}, r"^Computed target is negative and there is therefore nothing to optimize\. Please provide "
                       r"a lower delta\.\(test accuracy=0\.\d{6}, delta=2\.000000, target=-1\.\d{6}\)$", 1),
    ({"delta": None, "delat": 0.05}, {}, (AssertionError, r"^No delta or target value found$"), 0),
    ({"optimization": "acceleration"}, {}, (ValueError, r"^Unknown 'optimization' value acceleration$"), 0),
    ({}, {"data": lambda loaders: {"train": loaders["train"], "val": loaders["test"]}},
     (AssertionError, r"^Specified 'eval_split' test keyword should be present in data_split$"), 0),
    ({"bn_fusion": "false"}, {}, r"^'bn_fusion' must be True or False, got 'false'$", 0),
    ({"deepsearch": 1}, {}, r"^'deepsearch' must be True or False, got 1$", 0),
    ({"honel": {"type": "garbage"}}, {},
     r"^'bsd': 'honel' -> 'type' must be a fine-tuning policy class such as LayerSizeHonel, got 'garbage'$", 0),
    ({"honel": {"kwargs": {"treshold": 0.1}}}, {},
     r"^'bsd': 'honel' -> 'kwargs' must be the keyword arguments of LayerSizeHonel, got \{'threshold': 0\.15, "
     r"'treshold': 0\.1\}", 0),
    ({"bsd": {"tucker_rank_estimator": [1, 2]}}, {},
     r"^'bsd': 'tucker_rank_estimator' must be a rank specification: .*, got \[1, 2\]$", 0),
    ({"bsd": {"cp_rank_estimator": "garbage"}}, {}, r"^'bsd': 'cp_rank_estimator' must be a rank specification", 0),
    ({"bsd": {"ab_pattern": "c"}}, {},
     (ValueError, r"^Only '', a', 'b', 'ab', 'ba' are accepted values for ab_pattern$"), 0),
    ({"bsc": {"scaling": "garbage"}}, {}, r"^'bsc': 'scaling' must be a temperature scale: 'same', .*, got 'garbage'$",
     0),
    ({"deepsearch": True, "bsc": {"recipe": 3}}, {}, (AssertionError, r"^$"), 0),
    ({"bsc": {"recipe": "foo"}}, {}, (AssertionError, r"^$"), 0),
    ({"bsc": {"recipe": None}}, {}, (TypeError, r"^Cooking Plan cannot be init without a recipe$"), 0),
    ({"deepsearch": True, "temperature": None}, {},
     (TypeError, r"^Cooking Plan cannot be init without a temperature$"), 0),
    ({"bsc": {"temperature_resolution": None}}, {},
     (TypeError, r"^Braisel cannot be init without a 'temperature_resolution$"), 0),
    ({"bsc": {"recipe": "decomposition"}}, {},
     (TypeError, r"^A decomposition based cooking plan needs a decomposer or kwargs for a decomposer$"), 0),
    ({"bsc": {"recipe": "decomposition", "decomposer": {"mixing": "median"}}}, {},
     r"^'bsc': AssertionError with no message$", 0),
    ({"bsc": {"min_temperature": 0}}, {}, r"^'bsc': 'min_temperature' must be above 0, got 0$", 0),
    ({"optimization": "latency", "bspg": {"method": "garbage"}}, {},
     r"^'bspg': 'method' must be one of 'l1_norm', 'l2_norm', 'random', got 'garbage'$", 0),
    ({"bspg": {"high_ratio": 1.5}}, {}, r"^'bspg': 'high_ratio' must be below 1, got 1\.5$", 0),
    ({"bsd": {"layer_getter_pattern": "gil"}}, {},
     r"^'bsd': 'layer_getter_pattern' must be tokens joined by \"_\" that the layer getter reads: 'g' .* "
     r"\('gil' would be skipped by the flat getter\), got 'gil'$", 0),
    ({"optimization": "latency", "bspg": {"layer_getter_pattern": "g_il_rf"}}, {},
     r"^'bspg': 'layer_getter_pattern' must be .*\('rf' would be skipped by the graph getter\), got 'g_il_rf'$", 0),
    ({"bn_fusion": True, "bn_fuse": {"layer_getter_pattern": "IL"}}, {},
     r"^'bn_fuse': 'layer_getter_pattern' must be .*\('IL' would be skipped by the flat getter\), got 'IL'$", 0),
    ({"bsc": {"max_temperature": 1.5}}, {},
     r"^'bsc': 'max_temperature' must be at most 1 with the scaling 'same', .*, got 1\.5$", 0),
]


@pytest.mark.parametrize("change,arguments,message,evaluations", UPFRONT, ids=[
    "optimizer-name", "scheduler-name", "eval-func-argument-signature", "eval-func-setting-signature",
    "frozen-model", "delta-above-metric",
    "delta-missing", "optimization-value", "no-test-split", "bn-fusion-text", "deepsearch-number", "honel-type",
    "honel-kwargs", "bsd-tucker-estimator-type", "bsd-cp-estimator-text", "bsd-pattern", "bsc-scaling",
    "bsc-recipe", "bsc-recipe-unread", "bsc-recipe-none", "temperature-none", "bsc-resolution-none",
    "bsc-no-decomposer", "bsc-decomposer-refuses", "bsc-temperature", "bspg-method", "bspg-ratio", "bsd-getter-token", "bspg-getter-flat-token",
    "bn-fuse-getter-case", "bsc-temperature-above-1"])
def test_mistakes_are_refused_before_any_export_or_evaluation(digits_cnn, tmp_path, monkeypatch, change, arguments,
                                                               message, evaluations):
    from vantrel_torch import TorchFramework, accuracy as torch_accuracy

    loaders, native = digits_cnn
    root = tmp_path / "exports"
    root.mkdir()
    evaluated, exported = [], []

    def counted(native_model, split, device=None):
        evaluated.append(split)
        return torch_accuracy(native_model, split, device=device)

    monkeypatch.setattr(Conductor, "export", lambda self, *args, **kwargs: exported.append(args))
    install_composer(monkeypatch, Composer)
    config = {"delta": 0.05, "export": {"kwargs": {"root_path": str(root)}},
              "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.002}, "epochs": 1}}
    for key, value in change.items():
        if value is None and key in config:
            del config[key]
        elif isinstance(value, dict) and isinstance(config.get(key), dict):
            config[key] = dict(config[key], **value)
        else:
            config[key] = value
    data = arguments.get("data", lambda loaders: loaders)(loaders)
    model = arguments.get("model", lambda native: native)(native)
    c = Conductor(TorchFramework(), data, model, config, eval_func=arguments.get("eval_func", counted))
    assert not exported
    error, message = message if isinstance(message, tuple) else (VUserError, message)
    with pytest.raises(error, match=message) as info:
        c.showtime()
    assert type(info.value) is error
    assert len(evaluated) == evaluations
    assert exported == [] and Composer.made == [] and list(root.iterdir()) == []


def test_a_temperature_of_none_in_the_cooking_section_is_no_mistake(digits_cnn, tmp_path):
    """The cooking search sets its unused temperature at the top level, which
    wins over the section's: only a top-level None reaches the plan."""
    from vantrel_torch import TorchFramework

    loaders, native = digits_cnn
    c = Conductor(TorchFramework(), loaders, native,
                  {"delta": 0.05, "deepsearch": True, "bsc": {"temperature": None},
                   "export": {"kwargs": {"root_path": str(tmp_path)}},
                   "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.002}, "epochs": 1}})
    model, splits = c.come_on_stage()
    c._check_plan_settings(model, splits)
    assert c.config["bsc"] == {"temperature": None}


def typo_in_eval_func(native_model, split, device=None):
    metrics = {"accuracy": 0.9}
    return {"accuracy": metrics["accuracy_typo"]}


def library_error_in_eval_func(native_model, split, device=None):
    import json

    return json.loads("{not a mapping")["accuracy"]


def other_key_returned(native_model, split, device=None):
    return {"acc": 0.9}


def text_returned(native_model, split, device=None):
    return "high"


def picky(native):
    """`native` in a module whose forward pass refuses the test split's batch
    of 256: the sanity check's batches of 64 pass, the reference's evaluation
    fails in the user's own code."""
    import torch

    class Picky(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = native

        def forward(self, x):
            assert x.shape[0] <= 64, "batches of at most 64 images"
            return self.inner(x)

    return Picky()


# (case, eval_func, model, what the job reports): an error raised in the user's own code during the reference's
# evaluation keeps its frames (the job's failure report, with the user's file and line); one that a setting caused
# is one line naming it
REFERENCE_EVALUATION_FAILURES = [
    ("typo-inside-the-eval-func", typo_in_eval_func, None, ("frames", 'metrics["accuracy_typo"]',
                                                             "KeyError: 'accuracy_typo'")),
    ("library-error-inside-the-eval-func", library_error_in_eval_func, None,
     ("frames", 'json.loads("{not a mapping")', "JSONDecodeError")),
    ("assertion-in-the-forward-pass", None, picky, ("frames", "assert x.shape[0] <= 64",
                                                    "AssertionError: batches of at most 64 images")),
    ("eval-key-not-returned", other_key_returned, None,
     ("line", "The evaluation of the reference model failed: \"The evaluation function returned no value under "
              "'accuracy' (keys: ['acc'])\"")),
    ("eval-func-returns-text", text_returned, None,
     ("line", "The evaluation of the reference model failed: The evaluation function text_returned returned 'high'")),
]


@pytest.mark.parametrize("case,eval_func,model,reported", REFERENCE_EVALUATION_FAILURES,
                         ids=[row[0] for row in REFERENCE_EVALUATION_FAILURES])
def test_a_failure_in_the_users_own_code_keeps_its_frames(digits_cnn, tmp_path, monkeypatch, keep_log, case,
                                                          eval_func, model, reported):
    from vantrel.job import Vantrel
    from vantrel_torch import TorchFramework

    loaders, native = digits_cnn
    install_composer(monkeypatch, Composer)
    monkeypatch.chdir(tmp_path)
    lines = keep_log("vantrel.job")
    model = native if model is None else model(native)
    assert Vantrel(TorchFramework(), loaders, model, {"delta": 0.05}, eval_func=eval_func).run() is None
    errors = [text for level, text in lines if level == logging.ERROR]
    kind, *said = reported
    if kind == "line":
        assert errors == [errors[0]] and errors[0].startswith(said[0]), errors
    else:
        assert errors[0].startswith("Ooops something went wrong, job id ")
        tail = errors[1]
        assert 'File "{}", line '.format(__file__) in tail and said[0] in tail and said[1] in tail, tail
    assert Composer.made == [] and list(tmp_path.iterdir()) == []


def eighty_percent(native_model, split, device=None):
    return 0.8


# settings of the target against a reference metric of 0.8 that leave its target before the tolerance at zero or
# above: the job goes on to the composer, which takes the same target; a negative "delta" asks for more than the
# reference and a negative "delta_tol" narrows the target, and a search that meets nothing ends "not able"
TARGETS_THAT_RUN = [
    ("delta-equal-to-the-metric", {"delta": 0.8}),
    ("widened-target-below-zero", {"delta": 0.5, "delta_tol": 1.0}),
    ("both", {"delta": 0.8, "delta_tol": 0.5}),
    ("negative-delta", {"delta": -0.05}),
    ("negative-delta-tol", {"delta": 0.05, "delta_tol": -0.5}),
]


@pytest.mark.parametrize("case,settings", TARGETS_THAT_RUN, ids=[row[0] for row in TARGETS_THAT_RUN])
def test_targets_the_reference_can_have_run(digits_cnn, tmp_path, monkeypatch, case, settings):
    from vantrel_torch import TorchFramework

    loaders, native = digits_cnn
    install_composer(monkeypatch, Composer)
    monkeypatch.chdir(tmp_path)
    c = Conductor(TorchFramework(), loaders, native, dict(settings, export={"format": "pkl"}),
                  eval_func=eighty_percent)
    c.showtime()
    assert len(Composer.made) == 1 and (tmp_path / "ref_model.pkl").is_file()


class NaNLoss:
    """A fine-tuning loss that is never finite: every loop diverges at once."""

    def __call__(self, native_model, batch):
        return native_model(batch[0]).sum() * float("nan")


class DivergingComposer(Composer):
    """Runs `fine_tunings` loops of the job's "full_trainer" section on clones
    of the reference, as the plans do, and finds nothing better."""
    made = []
    fine_tunings = 2

    def play(self):
        from vantrel.core.loop.helper import SimpleLoop

        framework, splits, model, config, _ = self.args
        for _ in range(self.fine_tunings):
            SimpleLoop(splits, framework, **config["full_trainer"]).make(model.clone()).loop()
        config["target"] = config["ref_target"] = 0.5
        return [model.clone(), False, None]


DIVERGED = "{} of this job stopped on a non-finite loss: the training diverged. A lower learning rate, " \
           "\"full_trainer\" -> \"optimizer\" -> \"lr\" (it is 0.1), may keep the loss finite"

# fine-tunings that diverge in each of two jobs of one process; the closing lines of each job after the first
DIVERGING_JOBS = [
    ("two-then-none", (2, 0), ([DIVERGED.format("2 fine-tunings")], [])),
    ("one-then-one", (1, 1), ([DIVERGED.format("1 fine-tuning")], [DIVERGED.format("1 fine-tuning")])),
]


@pytest.mark.parametrize("case,diverging,said", DIVERGING_JOBS, ids=[row[0] for row in DIVERGING_JOBS])
def test_the_closing_lines_count_the_jobs_own_diverged_fine_tunings(digits_cnn, tmp_path, monkeypatch, log, case,
                                                                      diverging, said):
    from vantrel.core.loop import extension
    from vantrel_torch import TorchFramework

    loaders, native = digits_cnn
    install_composer(monkeypatch, DivergingComposer)
    monkeypatch.chdir(tmp_path)
    for fine_tunings, lines in zip(diverging, said):
        monkeypatch.setattr(DivergingComposer, "fine_tunings", fine_tunings)
        config = {"delta": 0.05, "export": {"format": "pkl"},
                  "full_trainer": {"optimizer": {"name": "SGD", "lr": 0.1}, "epochs": 2}}
        c = Conductor(TorchFramework(), loaders, native, config, loss_function_cls=NaNLoss)
        fields = dict(vars(c))
        done = len(log())
        c.showtime()
        closing = [text for _, text in log()[done:]]
        at = closing.index("Unfortunately Vantrel was not able to optimize the reference model")
        assert closing[at + 1:] == lines
        assert vars(c).keys() == fields.keys()  # the count is the job's, not a field of the conductor
        assert extension._divergences.get() is None


def test_a_sound_configuration_passes_the_checks_with_one_evaluation(digits_cnn, tmp_path, monkeypatch):
    from vantrel_torch import TorchFramework, accuracy as torch_accuracy

    loaders, native = digits_cnn
    evaluated = []

    def counted(native_model, split, device=None):
        evaluated.append(split)
        return torch_accuracy(native_model, split, device=device)

    install_composer(monkeypatch, Composer)
    monkeypatch.chdir(tmp_path)
    # every plan section given, so that every plan is built once and accepts its settings
    c = Conductor(TorchFramework(), loaders, native, {
        "delta": 0.05, "deepsearch": True, "bn_fusion": True, "bsd": {"tucker_rank_estimator": 0.5},
        "bsc": {"scaling": "linear"}, "bspg": {"method": "l1_norm"}, "export": {"format": "pkl"}}, eval_func=counted)
    c.showtime()
    assert len(evaluated) == 1 and len(Composer.made) == 1


def _split_returning_nothing():
    from vantrel_torch import TorchFramework
    from vantrel_torch.data import TorchDataSplit

    class RunsAndReturnsNothing(TorchDataSplit):
        def sample_forward(self, native_model, device=Device.CPU):
            super().sample_forward(native_model, device)

    class Framework(TorchFramework):
        dl_cls = RunsAndReturnsNothing

    return Framework()


@pytest.mark.parametrize("make", [lambda native: native, lambda native: one_column()],
                         ids=["classifier", "one-output"])
def test_a_split_whose_forward_pass_returns_nothing_runs_the_whole_job(digits_cnn, tmp_path, monkeypatch, log, make):
    """The data splits' pass is judged by whether it runs; with no output
    handed back there is none to judge, the one-output model's included."""
    loaders, native = digits_cnn
    install_composer(monkeypatch, Composer)
    monkeypatch.chdir(tmp_path)
    best = Conductor(_split_returning_nothing(), loaders, make(native), {"delta": 0.0}).showtime()
    assert best.name == "best" and log()[-1] == (logging.INFO, SUCCESS)
    assert sorted(os.listdir(str(tmp_path))) == sorted(n + e for n in EXPORT_NAMES for e in (".pkl", ".onnx"))


def test_a_ctrl_c_in_a_jobs_exports_leaves_no_earlier_file_beside_its_own(digits_cnn, tmp_path, monkeypatch):
    from vantrel_torch import TorchFramework, TorchModel

    loaders, native = digits_cnn
    install_composer(monkeypatch, Composer)
    monkeypatch.chdir(tmp_path)
    _earlier_run(tmp_path)
    save_as = TorchModel.save_as

    def interrupted(self, format, **kwargs):
        if os.path.basename(kwargs.get("path", "")) == "opt_model.onnx":
            raise KeyboardInterrupt
        return save_as(self, format, **kwargs)

    monkeypatch.setattr(TorchModel, "save_as", interrupted)
    with pytest.raises(KeyboardInterrupt):
        Conductor(TorchFramework(), loaders, native, {"delta": 0.05}).showtime()
    assert sorted(os.listdir(str(tmp_path))) == sorted(
        ["ref_model.pkl", "ref_model.onnx", "opt_model.pkl", "notes.txt"] + [f + ".stale" for f in EARLIER_FILES])
    assert (tmp_path / "opt_model.pkl").read_bytes() != b"an earlier run's"


def _wrapped(native):
    from vantrel_torch import TorchModel
    return TorchModel(native)


MODEL_REFUSED = r"^The argument 'model' is not a model the framework adapter can wrap: TorchModel wraps a torch\.nn\.Module, " \
                r"the trained network itself; got "
DATA_NOT_A_MAPPING = r"^The argument 'data' must be a mapping of split names to data loaders, such as \{'train': " \
                     r"train_loader, 'test': test_loader\}; got "

# (what replaces one of the job's arguments, the refusal naming it)
ARGUMENT_MISTAKES = [
    pytest.param({"framework": type}, r"^The argument 'framework' is the class TorchFramework, not a framework adapter "
                                      r"object: give an instance of it, TorchFramework\(\)$", id="framework-class"),
    pytest.param({"data": lambda loaders: list(loaders.values())}, DATA_NOT_A_MAPPING + r"a list of 2 items$",
                 id="data-list-of-loaders"),
    pytest.param({"data": lambda loaders: loaders["train"]}, DATA_NOT_A_MAPPING + r"a DataLoader$", id="data-a-loader"),
    pytest.param({"data": lambda loaders: None}, DATA_NOT_A_MAPPING + r"None$", id="data-none"),
    pytest.param({"data": lambda loaders: {name: loader.dataset for name, loader in loaders.items()}},
                 r"^The argument 'data' must map split names to data loaders: TorchDataSplit needs a torch DataLoader, "
                 r"got TensorDataset: wrap a dataset in a loader", id="data-datasets"),
    pytest.param({"model": lambda native: native.state_dict()},
                 MODEL_REFUSED + r"a mapping \(OrderedDict\), such as a state dict, which holds only the weights",
                 id="model-state-dict"),
    pytest.param({"model": lambda native: __import__("collections").OrderedDict(native.named_children())},
                 MODEL_REFUSED + r"a mapping of modules \(OrderedDict\)", id="model-ordered-dict-of-layers"),
    pytest.param({"model": _wrapped}, MODEL_REFUSED + r"a TorchModel, a wrapper of the network: give the network itself, "
                                                      r"its native_model$", id="model-wrapped"),
    pytest.param({"model": lambda native: None}, MODEL_REFUSED + r"None$", id="model-none"),
]


@pytest.mark.parametrize("change, message", ARGUMENT_MISTAKES)
def test_arguments_of_the_wrong_kind_are_named_before_any_work(digits_cnn, tmp_path, monkeypatch, change, message):
    from vantrel_torch import TorchFramework

    loaders, native = digits_cnn
    exported = []
    monkeypatch.setattr(Conductor, "export", lambda self, *args, **kwargs: exported.append(args))
    install_composer(monkeypatch, Composer)
    monkeypatch.chdir(tmp_path)
    given = {"framework": TorchFramework(), "data": loaders, "model": native}
    given.update({name: make(given[name]) for name, make in change.items()})
    c = Conductor(given["framework"], given["data"], given["model"], {"delta": 0.05})
    with pytest.raises(VUserError, match=message):
        c.showtime()
    assert exported == [] and Composer.made == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("export, said", [
    (None, " apply only with \"export\": {\"format\": \"onnx\"}; or"),
    ({"format": "pkl"}, " (the format given is 'pkl'); or"),
    ({"format": "onnx"}, None),
], ids=["no export section", "pkl", "onnx"])
def test_top_level_onnx_keys_that_apply_to_nothing_are_named(log, export, said):
    config = {"delta": 0.1, "onnx_opset": 18, "onnx_batch_size": 2}
    if export is not None:
        config["export"] = export
    conductor(config).prepare_config()
    lines = [m for _, m in log() if "onnx_" in m]
    if said is None:
        assert lines == []
    else:
        assert len(lines) == 1 and lines[0].startswith("The export options 'onnx_opset', 'onnx_batch_size' are "
                                                       "ignored") and said in lines[0], lines


def test_an_unknown_top_level_key_is_named_once_with_the_closest_known_one(log):
    c = conductor({"delta": 0.1, "compression": False, "onnx_opset": 17, "zzz": 1, "use_horovod": False,
                   "export": {"format": "onnx", "zzz": 2}})
    c.prepare_config()
    from vantrel.vlogger import USERINFO_LEVEL
    warnings = [m for level, m in log() if level == USERINFO_LEVEL and " is not a setting" in m]
    assert warnings == ["The configuration key 'compression' is not a setting of the job and is ignored: did you "
                        "mean 'compression_style'?",
                        "The configuration key 'zzz' is not a setting of the job and is ignored",
                        "The key 'zzz' of the 'export' section is not a setting of that section and is ignored"]
    assert c.config["compression_style"] is True and c.config["compression"] is False


class DeclaringModel(Model):
    """A wrapper that tells the options its writer takes per format, as the torch adapter's does."""

    @staticmethod
    def export_options(format):
        return {"onnx": ("precision", "dynamic_input", "batch_size", "opset", "color_normalization"),
                "native": ()}.get(format)


class DeclaringAdapter(Adapter):
    mdl_cls = DeclaringModel


# (configuration, refusal): a key of another place, or a slip for a known key
# (one edit, letter case, British spelling), would leave the job without a
# setting the user gave (a compression for a latency job, the exports in the
# working directory); each is refused before any work, naming where it goes.
KEY_MISTAKES = [
    ({"export": {"root_path": "/out"}}, r"^The configuration key 'export' -> 'root_path' is not a setting of the "
                                        r"'export' section: it is 'export' -> 'kwargs' -> 'root_path'; give it there$"),
    ({"export": {"kwarg": {"root_path": "/out"}}}, r"^The configuration key 'export' -> 'kwarg' is not a setting of "
                                                   r"the 'export' section: did you mean 'export' -> 'kwargs'\?$"),
    ({"export": {"root_pth": "/out"}}, r": did you mean 'export' -> 'kwargs' -> 'root_path'\?$"),
    ({"export": {"opset": 18}},
     r"'export' -> 'opset' is not .*: it is 'export' -> 'kwargs' -> 'opset'; give it there$"),
    ({"export": {"delta": 0.2}}, r"'export' -> 'delta' is not .*: it is the top-level setting 'delta'; give it there$"),
    ({"export": {"kwargs": {"root_pth": "/out"}}}, r"^The configuration key 'export' -> 'kwargs' -> 'root_pth' is not "
                                                   r"a setting of the 'export' -> 'kwargs' section: did you mean "
                                                   r"'export' -> 'kwargs' -> 'root_path'\?$"),
    ({"export": {"kwargs": {"precison": "fp16"}}}, r": did you mean 'export' -> 'kwargs' -> 'precision'\?$"),
    ({"export": {"kwargs": {"colour_normalisation": True}}},
     r": did you mean 'export' -> 'kwargs' -> 'color_normalization'\?$"),
    ({"export": {"kwargs": {"format": "native"}}}, r": it is 'export' -> 'format'; give it there$"),
    ({"export": {"kwargs": {"device": "gpu"}}}, r": it is the top-level setting 'device'; give it there$"),
]


@pytest.mark.parametrize("given,message", KEY_MISTAKES, ids=[
    "export-root-path", "export-kwarg", "export-root-path-misspelt", "export-option", "export-top-level-key",
    "kwargs-root-path-misspelt", "kwargs-option-misspelt", "kwargs-option-british", "kwargs-format",
    "kwargs-top-level-key"])
def test_misplaced_and_misspelt_keys_of_the_export_section_are_refused_before_any_work(given, message):
    c = Conductor(DeclaringAdapter(), {"train": "t", "test": "t"}, {}, dict(given, delta=0.1))
    with pytest.raises(VUserError, match=message):
        c.come_on_stage()
    assert c.framework.calls == []


# (top-level key, what its one line says after "... is not a setting of the job and is ignored"): an unknown
# top-level key passes through unchanged; a key of the export options, or a slip for a known key (one edit, letter
# case, British spelling), is named with where it belongs or the key it looks like
TOP_LEVEL_NEAR_MISSES = [
    ("root_path", ": 'root_path' belongs in 'export' -> 'kwargs'"),
    ("precision", ": 'precision' belongs in 'export' -> 'kwargs'"),
    ("kwargs", ": 'kwargs' belongs in 'export'"),
    ("optimisation", ": did you mean 'optimization'?"),
    ("Optimisation", ": did you mean 'optimization'?"),
    ("bn_fusoin", ": did you mean 'bn_fusion'?"),
    ("DEVICE", ": did you mean 'device'?"),
    ("Device", ": did you mean 'device'?"),
    ("devices", ": did you mean 'device'?"),
    ("targets", ": did you mean 'target'?"),
    ("methods", ": did you mean 'method'?"),
    ("levels", ": did you mean 'level'?"),
    ("deltas", ": did you mean 'delta'?"),
    ("DELTA", ": did you mean 'delta'?"),
    ("bsd2", ": did you mean 'bsd'?"),
    ("delta_tol2", ": did you mean 'delta_tol'?"),
    ("bsp", ": did you mean 'bsd', 'bsc' or 'bspg'?"),
    ("tucker_rank_estimatr", ": did you mean 'tucker_rank_estimator'?"),
]


@pytest.mark.parametrize("key,said", TOP_LEVEL_NEAR_MISSES, ids=[row[0] for row in TOP_LEVEL_NEAR_MISSES])
def test_an_unknown_top_level_key_passes_through_with_one_line_naming_what_was_meant(log, key, said):
    from vantrel.vlogger import USERINFO_LEVEL

    value = {"nested": [1, 2]}
    c = Conductor(DeclaringAdapter(), {"train": "t", "test": "t"}, {}, {"delta": 0.1, key: value})
    c.prepare_config()
    assert c.config[key] == value
    named = [(level, m) for level, m in log() if repr(key) in m]
    assert named == [(USERINFO_LEVEL, "The configuration key {!r} is not a setting of the job and is ignored{}"
                      .format(key, said))]


class Recording(dict):
    """A mapping that notes every key read from it."""

    def __init__(self, data, reads):
        super().__init__(data)
        self.reads = reads

    def get(self, key, *default):
        self.reads.add(key)
        return super().get(key, *default)

    def __getitem__(self, key):
        self.reads.add(key)
        return super().__getitem__(key)

    def __contains__(self, key):
        self.reads.add(key)
        return super().__contains__(key)


def test_every_key_the_adapter_and_the_plans_read_is_a_setting_of_the_job(digits_cnn, tmp_path, monkeypatch, log):
    """A key a reader takes from the top level must never be called ignored:
    the top-level keys the framework adapter and every plan read, on a job
    that builds all of them, are given back to a configuration, which names
    none of them."""
    from vantrel_torch import TorchFramework
    import vantrel.plans.plan as plan_module

    reads = set()
    merge = plan_module.update_dict
    # every plan reads its settings from the mapping this merge makes
    monkeypatch.setattr(plan_module, "update_dict", lambda *args: Recording(merge(*args), reads))

    class Recorded(TorchFramework):
        def initialize(self, config):
            super().initialize(Recording(config, reads))

        def parse_model(self, model, config):
            return super().parse_model(model, Recording(config, reads))

    loaders, native = digits_cnn
    install_composer(monkeypatch, Composer)
    monkeypatch.chdir(tmp_path)
    Conductor(Recorded(), loaders, native, {
        "delta": 0.05, "deepsearch": True, "bn_fusion": True, "bsd": {}, "bsc": {}, "bspg": {}, "bn_fuse": {},
        "export": {"format": "pkl"}}).showtime()
    assert {"use_horovod", "model_name", "tucker_rank_estimator", "min_temperature", "method"} <= reads
    given = {key: None for key in reads if isinstance(key, str)}
    try:
        conductor(dict(given, delta=0.1)).prepare_config()
    except (VUserError, ValueError) as refused:  # a value of None, refused once every key is known
        assert "is not a setting" not in str(refused)
    assert [m for _, m in log() if "is not a setting" in m] == []


@pytest.mark.parametrize("section, given, line", [
    ("bsd", {"tucker_rank_estimatr": 0.5}, "The key 'tucker_rank_estimatr' of the 'bsd' section is not a setting of "
                                           "that section and is ignored: did you mean 'tucker_rank_estimator'?"),
    ("bsc", {"max_temprature": 0.9, "decomposer": {}}, "The key 'max_temprature' of the 'bsc' section is not a "
                                                       "setting of that section and is ignored: did you mean "
                                                       "'max_temperature'?"),
    ("bspg", {"ratio_resolution": 3, "metod": "l1_norm"}, "The key 'metod' of the 'bspg' section is not a setting "
                                                          "of that section and is ignored: did you mean 'method'?"),
    ("honel", {"loop_param": {"epochs": 1}}, "The key 'loop_param' of the 'honel' section is not a setting of that "
                                             "section and is ignored: did you mean 'loop_params'?"),
    ("bn_fuse", {"zzz": 1}, "The key 'zzz' of the 'bn_fuse' section is not a setting of that section and is ignored"),
    ("bsd", {"device": "cpu"}, "The key 'device' of the 'bsd' section is not a setting of that section; it is a "
                               "top-level setting: give it there"),
], ids=["bsd", "bsc", "bspg", "honel", "bn_fuse", "bsd-top-level-key"])
def test_an_unknown_key_of_a_plan_section_is_named_once_with_the_closest_one(log, section, given, line):
    c = conductor({"delta": 0.1, section: dict(given)})
    c.prepare_config()
    from vantrel.vlogger import USERINFO_LEVEL
    assert [m for level, m in log() if level == USERINFO_LEVEL and " section " in m] == [line]
    assert all(c.config[section][key] == value for key, value in given.items())


def test_a_configuration_path_under_the_home_directory_is_expanded(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "job.yaml").write_text("delta: 0.03\nbn_fusion: true\n")
    c = conductor("~/job.yaml")
    c.prepare_config()
    assert c.config["delta"] == 0.03 and c.config["bn_fusion"] is True


# ---- round trip: compress, export, reload in a fresh process -------------------------

class Surgery:
    """Composer that decomposes, prunes (the residual block with the layers its
    additions couple) and fuses the reference model, and keeps a decomposed
    copy as the second best."""
    made = []

    def __init__(self, framework, data_splits, model, config, custom_profiler_functions):
        self.framework, self.splits, self.model = framework, data_splits, model
        Surgery.made.append(self)

    def decompose(self, model, kelvar):
        from vantrel.core.gleanor import DefaultFlatGetter
        from vantrel.core.transmutation.fission import Decomposer

        getter = DefaultFlatGetter(include_linear=True, include_last_linear=True)
        layers = len(getter.get_from_model(model))
        # the last convolution by Tucker, the classifier by a truncated SVD
        Decomposer(kelvar, a=layers - 2, b=layers, absolute_ab=True, tucker_rank_estimator=0.5,
                   linear_rank_estimator=0.5, init_method="svd", layer_getter=getter).decompose(model)

    def play(self):
        import torch
        from vantrel.core.gleanor import DefaultFlatGetter, LayersGetter
        from vantrel.core.transmutation.fusion import bn_fuse
        from vantrel.core.transmutation.surgery import RatioBasedPruner

        kelvar = Kelvar(self.framework)
        example = (next(iter(self.splits["train"]))[0][:2],)
        best = self.model.clone()
        RatioBasedPruner(kelvar, low=0.25, method="l1_norm", layer_getter=DefaultFlatGetter()).prune(best, example)
        self.decompose(best, kelvar)
        bn_fuse(kelvar, best, LayersGetter.factory("g_il", self.splits["train"].forward_pass))
        second = self.model.clone()
        self.decompose(second, kelvar)
        self.best, self.second = best, second
        with torch.no_grad():
            assert best.native_model.eval()(example[0]).shape == (2, 10)
        return best, True, second


RELOAD = """
import sys
import torch
sys.path.insert(0, {tests!r})
import digits_support
from vantrel.conductor import Conductor
from vantrel_torch import TorchFramework

torch.manual_seed(12345)  # other weights than the job's: the files must bring theirs
expected = torch.load({expected!r}, weights_only=True)
for name in ("ref_model", "opt_model", "second_best_model"):
    model = Conductor.load_from_pickle(TorchFramework(), {root!r} + "/" + name + ".pkl",
                                       digits_support.RoundTripResNet())
    with torch.no_grad():
        out = model.native_model.eval()(expected["inputs"])
    error = float((out - expected[name]).abs().max())
    assert error <= 1e-5, (name, error)
    print(name, "reloaded", error)
"""


def test_round_trip_of_a_compressed_cnn_through_its_exports(tmp_path, monkeypatch, log):
    torch = pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    ort = pytest.importorskip("onnxruntime")
    import subprocess

    sys.path.insert(0, os.path.dirname(__file__))
    try:
        import digits_support
    finally:
        sys.path.pop(0)
    from vantrel_torch import TorchFramework

    install_composer(monkeypatch, Surgery)
    monkeypatch.chdir(tmp_path)
    torch.set_num_threads(1)

    loaders = digits_support.digits_loaders(train_seed=0, test_batch_size=256)
    native = digits_support.trained_plainly(digits_support.RoundTripResNet, loaders, epochs=2)
    job = Conductor(TorchFramework(), loaders, native, {"delta": 0.5, "export": {"format": "onnx"},
                                                         "onnx_dynamic_input": "bchw"})
    best = job.showtime()
    (surgery,) = Surgery.made
    assert best is surgery.best
    files = ["ref_model.pkl", "ref_model.onnx", "opt_model.pkl", "opt_model.onnx", "second_best_model.pkl",
             "second_best_model.onnx"]
    assert sorted(os.listdir(tmp_path)) == sorted(files), [m for level, m in log() if level >= logging.ERROR]
    assert log()[-1] == (logging.INFO, SUCCESS)

    # the optimised model is smaller, and each model computes its own outputs
    size = {key: sum(p.numel() for p in m.parameters())
            for key, m in (("ref", native), ("opt", best.native_model), ("second", surgery.second.native_model))}
    assert size["opt"] < size["second"] < size["ref"]
    inputs = next(iter(loaders["test"]))[0][:6]
    expected = {"inputs": inputs}
    with torch.no_grad():
        for name, model in (("ref_model", native), ("opt_model", best.native_model),
                            ("second_best_model", surgery.second.native_model)):
            expected[name] = model.eval()(inputs)
    torch.save(expected, str(tmp_path / "expected.pt"))

    # in a fresh process, from the files alone
    script = RELOAD.format(tests=os.path.dirname(os.path.abspath(__file__)), expected=str(tmp_path / "expected.pt"),
                           root=str(tmp_path))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert proc.stdout.count("reloaded") == 3

    # the ONNX files compute the same outputs
    for name in ("ref_model", "opt_model", "second_best_model"):
        session = ort.InferenceSession(str(tmp_path / (name + ".onnx")), providers=["CPUExecutionProvider"])
        feed = session.get_inputs()[0].name
        for i in range(len(inputs)):
            (out,) = session.run(None, {feed: inputs[i:i + 1].numpy()})
            assert abs(out - expected[name][i:i + 1].numpy()).max() <= 1e-4, name

    # a tampered or foreign file is refused and runs nothing
    import json
    import pickle
    marker = tmp_path / "ran"

    class Payload:
        def __reduce__(self):
            return (os.mkdir, (str(marker),))

    payload = torch.load(str(tmp_path / "opt_model.pkl"), weights_only=True)
    stored = (tmp_path / "opt_model.pkl").read_bytes()
    writes = {
        "tampered.pkl": lambda p: torch.save(dict(payload, operations=json.dumps([["os.system", {}, "stem"]])), p),
        "foreign.pkl": lambda p: open(p, "wb").write(pickle.dumps(Payload())),
        "truncated.pkl": lambda p: open(p, "wb").write(stored[:len(stored) // 2]),
    }
    for name, write in writes.items():
        path = str(tmp_path / name)
        write(path)
        with pytest.raises(Exception) as info:
            Conductor.load_from_pickle(TorchFramework(), path, digits_support.RoundTripResNet())
        assert name in str(info.value), info.value
    assert not marker.exists()


# ---- a result that is no improvement is not handed over ----------------------------------

def test_an_acceleration_with_nothing_to_prune_hands_back_the_reference(tmp_path, monkeypatch, log):
    """A linear classifier: the pruning keeps its only layer, so every
    candidate is the reference again and differs from it only by the noise
    of its timing.  The job says it could not optimise, hands back the
    user's own model and exports it as the optimised one."""
    torch = pytest.importorskip("torch")
    pytest.importorskip("sklearn")
    from vantrel_torch import TorchFramework

    digits = digits_support_module()
    monkeypatch.setenv("VANTREL_CACHE", "0")
    loaders = digits.digits_loaders(train_seed=0)
    native = digits.trained_plainly(torch_classifier, loaders, epochs=3)
    config = {"delta": 0.05, "optimization": "latency",
              "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.002}, "epochs": 1, "eval_skip": 0},
              "bspg": {"ratio_resolution": 3}, "export": {"format": "native", "kwargs": {"root_path": str(tmp_path)}}}
    with digits.one_thread():
        result = Conductor(TorchFramework(), loaders, native, config).showtime()
    assert result.native_model is native
    assert log()[-1] == (logging.INFO, FAILURE)
    inputs = next(iter(loaders["test"]))[0][:8]
    reloaded = Conductor.load_from_pickle(TorchFramework(), str(tmp_path / "opt_model.pkl"), torch_classifier())
    with torch.no_grad():
        assert torch.equal(reloaded.native_model.eval()(inputs), native.eval()(inputs))

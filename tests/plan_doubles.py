"""What the tests of the search plans share: scripted stand-ins for the
wrapped model and its profiler, the training-loop helper and the tracker,
and the table of probe sequences both searches must make."""
import contextlib
import logging


class Profiler:
    """Answers with the model's scripted size and metric; counts its calls."""

    def __init__(self, model):
        self.model = model
        self.status = {}
        self.calls = []

    def compute_status(self, key, batch_size=1, device=None):
        self.calls.append(("compute_status", key, batch_size, device))
        if key == "model_size":
            value = self.model.size
        elif key == "inference_time":
            value = self.model.inference_time
        else:
            raise KeyError(key)
        self.status[key] = value
        return value

    def compare(self, other, device=None, print_mode="info", recompute=False, **kwargs):
        self.calls.append(("compare", other, device, print_mode, recompute))
        self.status.update(eval_metric=self.model.metric, model_size=self.model.size)
        return dict(self.status)

    def status_get(self, key):
        return self.status[key]

    def status_contains(self, key):
        return key in ("model_size", "eval_metric", "inference_time")

    def compute_network_status(self, **kwargs):
        self.calls.append(("compute_network_status", kwargs))
        self.status.update(eval_metric=self.model.metric, model_size=self.model.size)
        return dict(self.status)

    def status_to_dict(self):
        return dict(self.status)


class Model:
    """A wrapped model: `value` is the grid value it was made at (None for an
    original), `size` its scripted size, `metric` what its evaluation gives
    once trained (set by the helper)."""

    def __init__(self, size=100, metric=0.9, name="model", with_profiler=True):
        self.size, self.metric, self.name = size, metric, name
        self.value = None
        self.trained = False
        self.inference_time = 3.0
        self.clones = 0
        self.profiler = Profiler(self) if with_profiler else None

    def clone(self):
        self.clones += 1
        twin = Model(self.size, self.metric, self.name, self.profiler is not None)
        twin.value, twin.trained, twin.inference_time = self.value, self.trained, self.inference_time
        if self.profiler is not None:
            twin.profiler.status = dict(self.profiler.status)
        return twin

    @property
    def native_model(self):
        return self


class Split:
    """The "train" split: its one forward pass asks the test's Script whether
    the candidate runs."""

    def __init__(self, forward_pass=None):
        self.forward_pass = forward_pass
        self.passes = []

    def sample_forward(self, native_model, device=None):
        self.passes.append((native_model.value, device))
        if not Helper.script.runs(native_model):
            raise RuntimeError("shape '[32, 128, 64]' is invalid for input of size 98304")


# "P" passes a target of 0.5, "F" fails it, "I" diverged to an infinite metric;
# "X" is a candidate whose forward pass fails before any fine-tuning.
METRICS = {"P": 0.9, "F": 0.1, "I": float("inf")}
CANNOT_RUN = "X"


class Script:
    """What happens at each probe: `sizes` maps a grid index to the size of its
    candidate (default 10 * 1.1 ** index, against an original of 100, so every
    step to the left gains enough); `verdicts` says, for
    the probes that reach their forward pass in order, which metric their
    fine-tuning gives (METRICS) or that they cannot run (CANNOT_RUN)."""

    def __init__(self, grid, verdicts="", sizes=None):
        self.grid = list(grid)
        self.verdicts = list(verdicts)
        self.sizes = sizes or {}
        self.made = []  # grid indices of the candidates made, in order
        self.trained = []  # grid indices of the candidates fine-tuned, in order
        self.broken = []  # grid indices of the candidates that could not run, in order

    def index(self, value):
        return min(range(len(self.grid)), key=lambda i: abs(self.grid[i] - value))

    def candidate(self, model, value):
        """The untrained candidate of `value`, made from a clone of `model`."""
        i = self.index(value)
        self.made.append(i)
        candidate = model.clone()
        candidate.value, candidate.size = value, self.sizes.get(i, 10 * 1.1 ** i)
        return candidate

    def runs(self, model):
        if self.verdicts and self.verdicts[0] == CANNOT_RUN:
            self.verdicts.pop(0)
            self.broken.append(self.index(model.value))
            return False
        return True

    def train(self, model):
        i = self.index(model.value)
        self.trained.append(i)
        trained = model.clone()  # the helper hands back another object
        trained.trained = True
        trained.metric = METRICS[self.verdicts.pop(0)]
        return trained


class Helper:
    """The training-loop helper, driven by the test's Script."""

    script = None
    epoch_time = 2.0
    built = []

    def __init__(self, ds, framework, **section):
        self.ds, self.framework, self.section = ds, framework, section
        self.calls = []
        Helper.built.append(self)

    def make_and_loop(self, model, verbosity="debug"):
        self.calls.append(("make_and_loop", verbosity))
        return self.script.train(model)

    def make_and_time_loop_iteration(self, model, nb_batch=5):
        self.calls.append(("time", model, nb_batch))
        return self.epoch_time


class Tracker:
    """Records what the search hands to the second-best tracker."""

    def __init__(self):
        self.calls = []

    def set_solution(self, model, **kwargs):
        self.calls.append(("solution", model.value, kwargs))

    def update_2nd_best(self, model, **kwargs):
        self.calls.append(("second", model.value, kwargs))


def full_trainer(**overrides):
    section = {"epochs": 100, "eval_freq": 1, "eval_func": "eval", "eval_key": "accuracy", "eval_split": "test",
               "optimizer": {"name": "SGD", "lr": 0.1}, "loss_function": {"type": object, "kwargs": {}}}
    section.update(overrides)
    return section


def search_config(**top):
    """A search plan's configuration: a complete "full_trainer" section, the device and a target of 0.5."""
    c = {"full_trainer": full_trainer(), "device": "cpu", "target": 0.5}
    c.update(top)
    return c


@contextlib.contextmanager
def doubles_in(request, monkeypatch, module, **doubles):
    """Puts `doubles` in place of `module`'s collaborators, except for the real
    runs (tests named test_real_run...), and empties the preparation memo
    before and after the test."""
    from vantrel.plans import plan as plan_module

    plan_module._PREPARED = None
    if not request.node.name.startswith("test_real_run"):
        for name, double in doubles.items():
            monkeypatch.setattr(module, name, double)
        monkeypatch.setattr(Helper, "built", [])
    try:
        yield
    finally:
        plan_module._PREPARED = None


class ListHandler(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]


def capture(monkeypatch, module):
    """Replaces `module.logger` by a plain logger whose records the result keeps."""
    logger = logging.getLogger("test." + module.__name__)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    handler = ListHandler()
    logger.handlers = [handler]
    monkeypatch.setattr(module, "logger", logger)
    return handler


def timed_search(monkeypatch, record_property, module, plan, probe_line, model=None):
    """Runs a real search as the composer does (the estimate, then the cached
    run, from `model` when given), records the steps, the estimated and the
    measured seconds and the values probed (read from the debug lines that
    hold `probe_line`, "... at <value> ..."), and returns the result."""
    import time

    log = capture(monkeypatch, module)
    steps, estimated = plan.estimate_execution()
    if model is not None:
        plan.model = model
    start = time.perf_counter()
    best = plan.run(use_cache=True)
    measured = time.perf_counter() - start
    probes = [float(line.split(" at ")[1].split()[0]) for line in log.lines(logging.DEBUG) if probe_line in line]
    assert 1 <= len(probes) <= steps
    record_property("search", {"steps": steps, "estimated_s": round(estimated, 3), "measured_s": round(measured, 3),
                               "probes": probes})
    return best


# Probe sequences of both searches, in grid indices (0 is the most reduced end).
# resolution, trained verdicts, candidate sizes by index (default 10 * 1.1 ** index; the original: 100),
# threshold, then the indices trained, the indices dropped by the size check,
# and the index of the result (None: the plan's own model).
PROBES = [
    ("all pass", 31, "PPPPP", {}, 0.05, [15, 7, 3, 1, 0], [], 0),
    ("all fail", 31, "FFFFF", {}, 0.05, [15, 23, 27, 29, 30], [], None),
    ("alternating", 31, "PFPFP", {}, 0.05, [15, 7, 11, 9, 10], [], 10),
    ("alternating from a failure", 31, "FPFPF", {}, 0.05, [15, 23, 19, 21, 20], [], 21),
    ("a diverged candidate is rejected", 31, "IPPPP", {}, 0.05, [15, 23, 19, 17, 16], [], 16),
    ("first probe gains too little", 31, "PPPP", {15: 96}, 0.05, [7, 3, 1, 0], [15], 0),
    ("a gain of exactly the threshold is trained", 31, "PPPPP", {15: 95}, 0.05, [15, 7, 3, 1, 0], [], 0),
    ("no size check after a rejection", 31, "FP", {15: 99, 11: 99, 9: 99, 8: 99}, 0.05, [7, 11], [15, 9, 8], 11),
    ("gain measured against the current best", 31, "PPPP", {7: 41}, 0.05, [15, 3, 1, 0], [7], 0),
    ("a larger candidate is dropped", 31, "PPPP", {15: 120}, 0.05, [7, 3, 1, 0], [15], 0),
    ("everything gains too little", 31, "", {i: 99 for i in range(31)}, 0.05, [], [15, 7, 3, 1, 0], None),
    ("resolution 1, pass", 1, "P", {}, 0.05, [0], [], 0),
    ("resolution 1, fail", 1, "F", {}, 0.05, [0], [], None),
    ("resolution 2, pass", 2, "P", {}, 0.05, [0], [], 0),
    ("resolution 2, fail", 2, "FP", {}, 0.05, [0, 1], [], 1),
    ("resolution 2, all fail", 2, "FF", {}, 0.05, [0, 1], [], None),
    ("resolution 3, all pass", 3, "PP", {}, 0.05, [1, 0], [], 0),
    ("a candidate that cannot run is rejected", 31, "XPPPP", {}, 0.05, [23, 19, 17, 16], [15], 16),
    ("every candidate cannot run", 31, "XXXXX", {}, 0.05, [], [15, 23, 27, 29, 30], None),
    ("cannot run after a pass", 31, "PXPXP", {}, 0.05, [15, 11, 10], [7, 9], 10),
]


# Where the searches part, in the columns of PROBES: a threshold of 0 or less
# turns the cooking search's size check off, while the pruning search still
# measures, so that 0 drops a candidate larger than the best and a negative
# threshold drops one larger by more than that share.
COOKING_THRESHOLDS = [
    ("cooking: threshold 0 turns the size check off", 31, "FPFPF", {15: 99, 11: 99, 9: 99, 8: 99}, 0.0,
     [15, 23, 19, 21, 20], [], 21),
    ("cooking: threshold 0 trains a larger candidate", 31, "PPPPP", {15: 120}, 0.0, [15, 7, 3, 1, 0], [], 0),
    ("cooking: a negative threshold trains a larger candidate", 31, "PPPPP", {15: 120}, -0.1,
     [15, 7, 3, 1, 0], [], 0),
]
PRUNING_THRESHOLDS = [
    ("pruning: threshold 0 still drops a larger candidate", 31, "PPPP", {15: 120}, 0.0, [7, 3, 1, 0], [15], 0),
    ("pruning: threshold 0 trains a candidate of the same size", 31, "PPPPP", {15: 100}, 0.0,
     [15, 7, 3, 1, 0], [], 0),
    ("pruning: a negative threshold trains a candidate larger by less", 31, "PPPPP", {15: 105}, -0.1,
     [15, 7, 3, 1, 0], [], 0),
    ("pruning: a negative threshold drops one larger by more", 31, "PPPP", {15: 120}, -0.1, [7, 3, 1, 0], [15], 0),
]


def check_tracker_and_passes(plan, script, tracker, grid, verdicts, dropped):
    """What a search that made the probes of a PROBES row handed to the
    second-best tracker and ran through the "train" split's forward pass."""
    # the tracker reuses the status the comparison has just measured
    assert all(kwargs == {"recompute": False} for _, _, kwargs in tracker.calls)
    trained_verdicts = [v for v in verdicts if v != CANNOT_RUN]
    assert [(kind, value) for kind, value, _ in tracker.calls] == [
        ("solution" if METRICS[v] == 0.9 else "second", grid[i]) for v, i in zip(trained_verdicts, script.trained)]
    # every candidate that reached its fine-tuning ran first, and one that
    # could not run got no fine-tuning and no place with the tracker
    assert [value for value, _ in plan.ds["train"].passes] == [grid[i] for i in script.made if i not in dropped
                                                                 or i in script.broken]
    assert all(device == "cpu" for _, device in plan.ds["train"].passes)
    assert not set(script.broken) & set(script.trained)
PROBE_IDS = [p[0] for p in PROBES]

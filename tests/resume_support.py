"""What the resume tests share: extensions that write a loop after one epoch
and stop it later, and a runner for one phase of a test in a new interpreter.

The extensions live here, not in a test module, so that they pickle under one
module name that the resuming process imports as well."""
import json
import os
import subprocess
import sys

from vantrel.core.loop.grundel import EventSubscriber

_TESTS = os.path.dirname(os.path.abspath(__file__))


class SaveAt(EventSubscriber):
    """Writes the running loop through its manager after one epoch; like the
    product's checkpoint extension it never stores the manager and takes the
    fresh loop's manager back when it is restored."""

    def __init__(self, manager, epoch):
        super().__init__(epochs=(epoch,))
        self.manager = manager

    def event_do(self, event):
        self.manager.save(self.main_loop)

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("manager")
        return state

    def __checkpoint_load__(self, fresh_loop, dump):
        self.manager = fresh_loop.get_extension(instance_type=SaveAt).manager


class StopAfter(EventSubscriber):
    def __init__(self, last_epoch):
        super().__init__(after_epoch=True, priority=-10)
        self.last_epoch = last_epoch

    def event_do(self, event):
        if event.n >= self.last_epoch:
            self.main_loop.state.finished = True


def run_in_fresh_process(module, function, out_dir, **env_vars):
    """Runs `module.function(out_dir)` (a test module beside this file) in a new
    interpreter and returns (exit status, what it returned or its output).
    The result comes back through a file: the product logs to standard output.
    Without other settings the process shares this one's product home, hence
    its secret and checkpoint directory."""
    import vantrel
    import vantrel_torch

    roots = {_TESTS}
    for package in (vantrel, vantrel_torch):
        roots.add(os.path.dirname(os.path.dirname(os.path.abspath(package.__file__))))
    env = dict(os.environ, **env_vars)
    env["PYTHONPATH"] = os.pathsep.join(sorted(roots) + [env.get("PYTHONPATH", "")])
    result = os.path.join(str(out_dir), function + ".json")
    code = ("import json, sys, importlib\n"
            "t = importlib.import_module(sys.argv[1])\n"
            "with open(sys.argv[4], 'w') as f: json.dump(getattr(t, sys.argv[2])(sys.argv[3]), f, default=str)")
    proc = subprocess.run([sys.executable, "-c", code, module, function, str(out_dir), result], env=env,
                          capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        return proc.returncode, proc.stdout[-2000:] + proc.stderr[-4000:]
    with open(result) as f:
        return 0, json.load(f)

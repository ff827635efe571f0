"""The whole job end to end, through the README's demo: both styles on a
small residual CNN trained on scikit-learn's digits, each returning a native
model that meets its target when measured here, with its six files written
and its opt_model.pkl reloading to the same outputs.  Shorter settings than
the demo's own, to keep the suite quick."""
import importlib.util
import os
import sys

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("sklearn")
pytest.importorskip("onnxruntime")

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "demo.py")


@pytest.fixture(scope="module")
def demo():
    """The demo's module, importable by name as the user's own module is (the
    fine-tunings' checkpoints pickle the model's class); it switches the
    result cache on, for its tests only."""
    cache = os.environ.get("VANTREL_CACHE")
    spec = importlib.util.spec_from_file_location("vantrel_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    threads = torch.get_num_threads()
    try:
        spec.loader.exec_module(module)
        torch.set_num_threads(1)  # a model this small only loses time to more threads
        yield module
    finally:
        torch.set_num_threads(threads)
        del sys.modules[spec.name]
        if cache is None:
            os.environ.pop("VANTREL_CACHE", None)
        else:
            os.environ["VANTREL_CACHE"] = cache


@pytest.fixture(scope="module")
def trained(demo, tmp_path_factory):
    loaders = demo.digits_loaders()
    path = str(tmp_path_factory.mktemp("weights") / "reference.pt")
    return loaders, demo.trained_reference(loaders, 6, path), path


def accuracy_of(native, loader):
    """Measured here, with nothing of the engine."""
    native.eval()
    right = total = 0
    with torch.no_grad():
        for images, labels in loader:
            right += int((native(images).argmax(1) == labels).sum())
            total += len(labels)
    return right / total


def test_both_styles_return_models_that_meet_their_targets(demo, trained, tmp_path, capsys):
    loaders, reference, _ = trained
    before = {k: v.clone() for k, v in reference.state_dict().items()}
    results = demo.run_styles(reference, loaders, str(tmp_path), epochs=2)
    assert sorted(results) == sorted(demo.STYLES)
    reference_accuracy = accuracy_of(reference, loaders["test"])
    images = next(iter(loaders["test"]))[0][:32]

    for style, (returned, reloaded, accuracy, target) in results.items():
        assert isinstance(returned, torch.nn.Module) and not hasattr(returned, "native_model")
        assert sorted(os.listdir(tmp_path / style)) == sorted(demo.FILES), style
        # "delta" 0.01 widened by the default tolerance of a tenth
        assert target == pytest.approx(reference_accuracy - 0.011)
        assert accuracy_of(returned, loaders["test"]) >= target, style
        # batch norms folded away (the demo asks for it)
        assert not any(isinstance(m, torch.nn.BatchNorm2d) for m in returned.modules()), style
        # the file holds what the job returned, reloaded into a fresh model of the user's class
        with torch.no_grad():
            assert torch.allclose(reloaded.eval()(images), returned.eval()(images), atol=1e-5), style
        assert accuracy == accuracy_of(reloaded, loaders["test"])

    compressed, accelerated = results["compression"][0], results["acceleration"][0]
    assert demo.parameters(compressed) < 0.5 * demo.parameters(reference)
    assert demo.macs(compressed) < 0.5 * demo.macs(reference)
    assert demo.macs(accelerated) < demo.macs(reference)
    fast, slow = demo.latencies_ms([accelerated, reference], 64, rounds=20)
    assert fast < slow
    # the jobs worked on their own copies of the caller's model
    assert all(torch.equal(before[k], v) for k, v in reference.state_dict().items())

    capsys.readouterr()
    assert demo.summary(reference, loaders, results, str(tmp_path)) == 0
    out = capsys.readouterr().out
    assert out.count("accuracy meets the target") == 2 and "BELOW" not in out


def test_the_reference_weights_are_reused_and_a_damaged_file_retrains(demo, trained, capsys):
    loaders, reference, path = trained
    again = demo.trained_reference(loaders, 6, path)
    assert "reloaded" in capsys.readouterr().out
    assert all(torch.equal(a, b) for a, b in zip(again.state_dict().values(), reference.state_dict().values()))
    with open(path, "r+b") as f:  # a write cut short
        f.truncate(100)
    retrained = demo.trained_reference(loaders, 1, path)
    assert "training again" in capsys.readouterr().out
    assert isinstance(retrained, demo.DigitsResNet)

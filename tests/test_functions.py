"""The base of the distillation losses."""
import pickle

import pytest

from halcyra.profiler import Device
from vantrel.framework.functions import KnowledgeDistillation


class Distill(KnowledgeDistillation):
    def __call__(self, native_model, batch):
        return (native_model, batch, self.teacher)


def test_a_distillation_loss_must_say_how_it_is_computed():
    with pytest.raises(TypeError, match="abstract"):
        KnowledgeDistillation(teacher="reference")

    class NoCall(KnowledgeDistillation):
        pass

    with pytest.raises(TypeError, match="abstract"):
        NoCall(teacher="reference")


@pytest.mark.parametrize("device,member", [("gpu", Device.GPU), (Device.CPU, Device.CPU)], ids=["text", "member"])
def test_teacher_and_device_are_kept(device, member):
    loss = Distill(teacher="reference", device=device)
    assert (loss.teacher, loss.device) == ("reference", member)
    assert loss("model", "batch") == ("model", "batch", "reference")
    assert Distill(teacher="t").device is Device.CPU


def test_an_unknown_device_is_refused():
    with pytest.raises(ValueError):
        Distill(teacher="t", device="tpu")


def test_subclasses_pickle_as_ordinary_classes():
    loss = pickle.loads(pickle.dumps(Distill(teacher="reference", device="gpu")))
    assert (type(loss), loss.teacher, loss.device) == (Distill, "reference", Device.GPU)
    assert pickle.loads(pickle.dumps(KnowledgeDistillation)) is KnowledgeDistillation

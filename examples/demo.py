"""Demo: compress a small CNN trained on scikit-learn's digits.

The job entry (`Job(...).run()`) that drives a whole search is not built yet.
Until it is, this demo runs one compression the way a job chains the
engine's parts, on data bundled with scikit-learn (nothing is downloaded):

1. trains a small CNN with batch norms through the engine's training-loop
   builder (evaluation each epoch, best model kept, an encrypted checkpoint
   each epoch: run the demo twice and the second run resumes nothing it has
   already done);
2. profiles it as the reference (accuracy, parameters, execution times);
3. decomposes every layer after the first: Tucker-2 for convolutions and a
   truncated SVD for the classifier, at ranks that EVBMF estimates from the
   weights;
4. fine-tunes the decomposed model with the same loop settings;
5. folds the batch norms into the layers before them;
6. compares the two profiles.
"""
import sys

import torch
from sklearn import datasets
from torch import nn
from torch.nn import functional as F

import vantrel.core.kelvar  # noqa: F401  (registers the layer primitives)
from halcyra.profiler import ComputeEvalMetric, Device
from vantrel import vlogger
from vantrel.core.gleanor import DefaultFlatGetter
from vantrel.core.kelvar import Kelvar
from vantrel.core.loop.checkpoint import CheckpointManager
from vantrel.core.loop.helper import SimpleLoop
from vantrel.core.transmutation.fission import Decomposer
from vantrel.core.transmutation.fusion import bn_fuse
from vantrel_torch import TorchFramework, accuracy

logger = vlogger.getLogger("demo")


class SmallCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(1, 32, 3, padding=1, bias=False), nn.BatchNorm2d(32)
        self.conv2, self.bn2 = nn.Conv2d(32, 64, 3, padding=1, bias=False), nn.BatchNorm2d(64)
        self.conv3, self.bn3 = nn.Conv2d(64, 64, 3, padding=1, bias=False), nn.BatchNorm2d(64)
        self.fc = nn.Linear(64 * 2 * 2, 10)

    def forward(self, x):
        x = F.max_pool2d(F.relu(self.bn1(self.conv1(x))), 2)
        x = F.max_pool2d(F.relu(self.bn2(self.conv2(x))), 2)
        x = F.relu(self.bn3(self.conv3(x)))
        return self.fc(x.flatten(1))


class CrossEntropy:
    """Classification loss on (images, labels) batches."""

    def __call__(self, native_model, batch):
        images, labels = batch
        return F.cross_entropy(native_model(images), labels)


def digits_loaders():
    """8x8 grey digits, three quarters to train on, the rest to test on."""
    digits = datasets.load_digits()
    images = torch.tensor(digits.images / 16.0, dtype=torch.float32).unsqueeze(1)
    labels = torch.tensor(digits.target, dtype=torch.int64)
    order = torch.randperm(len(labels), generator=torch.Generator().manual_seed(0))
    cut = len(order) * 3 // 4
    dataset = torch.utils.data.TensorDataset
    return {
        "train": torch.utils.data.DataLoader(dataset(images[order[:cut]], labels[order[:cut]]),
                                             batch_size=64, shuffle=True),
        "test": torch.utils.data.DataLoader(dataset(images[order[cut:]], labels[order[cut:]]), batch_size=256),
    }


def trainer(framework, splits, epochs, lr):
    """The "full_trainer" settings a job would give its fine-tunings."""
    return SimpleLoop(splits, framework,
                      optimizer={"name": "Adam", "lr": lr},
                      loss_function={"type": CrossEntropy, "kwargs": {}},
                      eval_func=accuracy, eval_split="test", eval_freq=1, eval_key="accuracy",
                      epochs=epochs, best_value="greater", early_stopping_patience=4,
                      scheduler={"name": "StepLR", "step_size": 4, "gamma": 0.5},
                      checkpoint={"manager": CheckpointManager("demo"), "frequency": 1},
                      timer="both", device=Device.CPU)


def main():
    torch.manual_seed(0)
    torch.set_num_threads(1)  # a model this small only loses time to more threads
    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    splits = framework.create_dl(digits_loaders())
    model = framework.parse_model(SmallCNN(), {"model_name": "SmallCNN"})

    logger.userinfo("Training %s on the digits through the engine's training loop", model.name)
    reference = trainer(framework, splits, epochs=12, lr=0.005).make_and_loop(model, verbosity="userinfo")
    reference.enable_profiler(splits, ComputeEvalMetric(func=framework.get_accuracy, default_split="test"))
    reference.profiler.compute_network_status(print_mode="info")

    compressed = reference.clone()
    kelvar = Kelvar(framework)
    getter = DefaultFlatGetter(include_linear=True, include_last_linear=True)
    layers = len(getter.get_from_model(compressed))
    # Every layer after the first in the Tucker region; ranks by EVBMF, rounded to multiples of 4.
    Decomposer(kelvar, a=1, b=layers, absolute_ab=True, tucker_rank_estimator="evbmf",
               linear_rank_estimator="evbmf", init_method="svd", rank_multiple=4,
               layer_getter=getter).decompose(compressed, verbose=True)
    logger.userinfo("Fine-tuning the decomposed model")
    compressed = trainer(framework, splits, epochs=8, lr=0.002).make_and_loop(compressed, verbosity="userinfo")
    bn_fuse(kelvar, compressed, DefaultFlatGetter(include_linear=True, include_last_linear=True))

    compressed.enable_profiler(splits, ComputeEvalMetric(func=framework.get_accuracy, default_split="test"))
    compressed.profiler.compare(reference.profiler, print_mode="info")
    logger.userinfo("Encrypted run log: %s", vlogger.local_file_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A small residual CNN with batch norms on scikit-learn's digits, for the
conductor's round trip through its exports (also loaded by the fresh
process that reloads them)."""
import torch
from torch import nn
from torch.nn import functional as F


class Block(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels)
        self.conv2, self.bn2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels)

    def forward(self, x):
        return F.relu(self.bn2(self.conv2(F.relu(self.bn1(self.conv1(x))))) + x)


class DigitsResNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.bn = nn.Conv2d(1, 16, 3, padding=1, bias=False), nn.BatchNorm2d(16)
        self.block = Block(16)
        self.conv, self.bn_out = nn.Conv2d(16, 32, 3, padding=1, bias=False), nn.BatchNorm2d(32)
        self.head = nn.Linear(32 * 4 * 4, 10)

    def forward(self, x):
        x = self.block(F.relu(self.bn(self.stem(x))))
        x = F.max_pool2d(F.relu(self.bn_out(self.conv(x))), 2)
        return self.head(x.flatten(1))


def digits_loaders():
    from sklearn import datasets

    digits = datasets.load_digits()
    images = torch.tensor(digits.images / 16.0, dtype=torch.float32).unsqueeze(1)
    labels = torch.tensor(digits.target, dtype=torch.int64)
    order = torch.randperm(len(labels), generator=torch.Generator().manual_seed(0))
    cut = len(order) * 3 // 4
    dataset = torch.utils.data.TensorDataset
    return {
        "train": torch.utils.data.DataLoader(dataset(images[order[:cut]], labels[order[:cut]]), batch_size=64,
                                             shuffle=True, generator=torch.Generator().manual_seed(0)),
        "test": torch.utils.data.DataLoader(dataset(images[order[cut:]], labels[order[cut:]]), batch_size=256),
    }


def trained_digits_resnet(loaders, epochs=2):
    """A few epochs of plain training: enough for batch norms with real statistics."""
    torch.manual_seed(0)
    model = DigitsResNet()
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    model.train()
    for _ in range(epochs):
        for images, labels in loaders["train"]:
            optimizer.zero_grad()
            F.cross_entropy(model(images), labels).backward()
            optimizer.step()
    return model.eval()

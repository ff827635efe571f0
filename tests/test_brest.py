import logging
import math

import numpy as np
import pytest

from vantrel.core.transmutation import brest
from vantrel.core.transmutation.brest import evbmf_matrix_rank, evbmf_rank_estimator


def noise_bounds(matrix):
    """What both reference solutions start from: M (the longer side), the
    singular values, alpha, the threshold xubar, and the bounds of the
    noise variance."""
    L, M = sorted(matrix.shape)
    s = np.linalg.svd(matrix, compute_uv=False)
    alpha = L / M
    tauubar = 2.5129 * np.sqrt(alpha)
    xubar = (1 + tauubar) * (1 + alpha / tauubar)
    # at most xi = ceil(L / (1 + alpha)) - 1 components can be kept: the
    # (xi + 1)-th singular value on bound the noise variance from below
    xi = int(np.ceil(L / (1 + alpha))) - 1
    upper = np.sum(s ** 2) / (L * M)
    lower = max(s[xi] ** 2 / (M * xubar), np.mean(s[xi:] ** 2) / M)
    return M, s, alpha, xubar, lower, upper


def reference_rank(matrix):
    """EVBMF rank written directly from the analytic solution, with the noise
    variance found on a dense grid instead of by a scalar minimiser."""
    M, s, alpha, xubar, lower, upper = noise_bounds(matrix)

    def free_energy(sigma2):
        x = s ** 2 / (M * sigma2)
        z1, z2 = x[x > xubar], x[x <= xubar]
        tau = 0.5 * (z1 - (1 + alpha) + np.sqrt((z1 - (1 + alpha)) ** 2 - 4 * alpha))
        return (np.sum(z2 - np.log(z2)) + np.sum(z1 - tau) + np.sum(np.log((tau + 1) / z1))
                + alpha * np.sum(np.log(tau / alpha + 1)))

    grid = np.geomspace(lower, upper, 3000)
    sigma2 = grid[int(np.argmin([free_energy(v) for v in grid]))]
    return int(np.sum(s > np.sqrt(M * sigma2 * xubar)))


def global_reference_rank(matrix, points=400):
    """The global analytic solution written independently: the free energy
    jumps where a component crosses the threshold, so each smooth piece (the
    first k components kept) is evaluated on a fine grid of its own and the
    lowest piece gives the rank; None where nothing is kept or the noise
    cannot be bounded."""
    M, s, alpha, xubar, lower, upper = noise_bounds(matrix)
    if not 0 < lower < upper:
        return None
    breaks = s ** 2 / (M * xubar)  # component h is kept while sigma2 < breaks[h]
    best, best_kept = np.inf, None
    for k in range(len(s) + 1):
        hi = upper if k == 0 else min(upper, breaks[k - 1])
        lo = lower if k == len(s) else max(lower, breaks[k])
        if not lo <= hi:
            continue
        x = s[None, :] ** 2 / (M * np.geomspace(lo, hi, points)[:, None])
        kept, rest = x[:, :k], x[:, k:]
        tau = 0.5 * (kept - (1 + alpha) + np.sqrt(np.maximum((kept - (1 + alpha)) ** 2 - 4 * alpha, 0)))
        # each component's -log(s_h^2 / M) is the same on every piece and left out
        log_v = np.log(np.geomspace(lo, hi, points))
        energy = (np.sum(rest, axis=1) + len(s) * log_v
                  + np.sum(kept - tau + np.log(tau + 1) + alpha * np.log(tau / alpha + 1), axis=1))
        if energy.min() < best:
            best, best_kept = energy.min(), k
    return best_kept or None


def random_planted(rng):
    rows, cols = (int(n) for n in rng.integers(4, 80, size=2))
    rank = int(rng.integers(1, max(2, min(rows, cols) // 2)))
    noise = rng.uniform(0.05, 1.0)
    return low_rank_plus_noise(rows, cols, rank, noise, rng)


def test_the_rank_is_the_global_minimum_whatever_the_scale():
    rng = np.random.default_rng(11)
    for _ in range(300):
        matrix = random_planted(rng)
        expected = global_reference_rank(matrix)
        assert [evbmf_matrix_rank(matrix * scale) for scale in (1.0, 1e-5, 1e5)] == [expected] * 3, matrix.shape


def test_conv_shaped_tensors_get_the_global_rank_of_each_unfolding():
    rng = np.random.default_rng(12)
    for _ in range(120):
        cout, cin = (int(n) for n in rng.integers(3, 48, size=2))
        k = int(rng.choice([1, 3, 5]))
        r0, r1 = int(rng.integers(1, cout + 1)), int(rng.integers(1, cin + 1))
        core = rng.normal(size=(r0, r1, k, k))
        weights = np.einsum("abkl,ia,jb->ijkl", core, rng.normal(size=(cout, r0)), rng.normal(size=(cin, r1)))
        weights += rng.uniform(0.01, 1.0) * weights.std() * rng.normal(size=weights.shape)
        expected = []
        for axis, ratio_rank in ((0, math.ceil(0.2 * cout)), (1, math.ceil(0.2 * cin))):
            unfolded = np.moveaxis(weights, axis, 0).reshape(weights.shape[axis], -1)
            expected.append(global_reference_rank(unfolded) or ratio_rank)
        assert evbmf_rank_estimator(weights) == tuple(expected), weights.shape
        assert evbmf_rank_estimator(weights * 1e-5) == tuple(expected), weights.shape


def test_the_fallback_is_named_in_the_debug_line(monkeypatch, caplog):
    monkeypatch.setattr(brest, "logger", logging.getLogger("test.brest"))
    caplog.set_level(logging.DEBUG, logger="test.brest")
    rng = np.random.default_rng(5)
    assert evbmf_rank_estimator(rng.normal(size=(40, 80)), rank_ratio_if_EVBMF_fails=0.25) == (10, 20)
    assert [r.getMessage() for r in caplog.records] == [
        "EVBMF keeps no component on axis {} of weights of shape (40, 80): rank {} from the fallback ratio 0.25".format(
            axis, rank) for axis, rank in ((0, 10), (1, 20))]
    caplog.clear()
    evbmf_rank_estimator(np.zeros((4, 4)))
    assert [r.getMessage().split(" (")[0] for r in caplog.records] == [
        "EVBMF is undefined on axis 0 of weights of shape", "EVBMF is undefined on axis 1 of weights of shape"]


def low_rank_plus_noise(rows, cols, rank, noise, seed):
    rng = np.random.default_rng(seed)  # a seed or a generator
    signal = rng.normal(size=(rows, rank)) @ rng.normal(size=(rank, cols))
    return signal + noise * np.sqrt(rank) * rng.normal(size=(rows, cols))


# rows, cols, planted rank, noise level
PLANTED = {
    "wide": (40, 90, 5, 0.1),
    "tall": (90, 40, 7, 0.1),
    "square": (50, 50, 3, 0.05),
    "noisy": (60, 120, 10, 0.3),
    "rank-one": (30, 70, 1, 0.1),
    # few rows against many columns, as the input axis of a first convolution
    "thin": (4, 60, 2, 0.1),
    "thin-tall": (80, 6, 3, 0.1),
}


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("case", list(PLANTED))
def test_recovers_the_planted_rank_as_the_direct_reference_does(case, seed):
    rows, cols, rank, noise = PLANTED[case]
    matrix = low_rank_plus_noise(rows, cols, rank, noise, seed)
    assert evbmf_matrix_rank(matrix) == rank
    assert reference_rank(matrix) == rank


def test_zero_singular_values_do_not_hide_the_signal():
    rng = np.random.default_rng(7)
    matrix = low_rank_plus_noise(30, 50, 3, 0.05, rng)
    padded = np.vstack([matrix, np.zeros((10, 50))])
    assert evbmf_matrix_rank(padded) == global_reference_rank(padded) == 3


def test_pure_noise_keeps_nothing():
    rng = np.random.default_rng(3)
    assert evbmf_matrix_rank(rng.normal(size=(40, 80))) is None


def test_tensor_ranks_come_from_the_unfoldings_of_axes_0_and_1():
    rng = np.random.default_rng(4)
    # multilinear rank (6, 3) on axes 0 and 1 of a (32, 24, 3, 3) tensor
    core = rng.normal(size=(6, 3, 3, 3))
    u0, u1 = rng.normal(size=(32, 6)), rng.normal(size=(24, 3))
    weights = np.einsum("abkl,ia,jb->ijkl", core, u0, u1) + 0.01 * rng.normal(size=(32, 24, 3, 3))
    assert evbmf_rank_estimator(weights) == (6, 3)
    assert evbmf_rank_estimator(weights.astype(np.float32)) == (6, 3)


@pytest.mark.parametrize("weights, ratio, expected", [
    pytest.param(np.zeros((10, 20)), 0.2, (2, 4), id="all-zero"),
    pytest.param(np.ones((1, 7)), 0.5, (1, 4), id="single-row"),
    pytest.param(np.random.default_rng(5).normal(size=(40, 80)), 0.25, (10, 20), id="pure-noise"),
    pytest.param(np.zeros((3, 3)), 0.01, (1, 1), id="at-least-one"),
], )
def test_fallback_ratio_where_the_estimate_is_undefined(weights, ratio, expected):
    assert evbmf_rank_estimator(weights, rank_ratio_if_EVBMF_fails=ratio) == expected


def test_ranks_are_positive_and_within_the_axis_lengths():
    rng = np.random.default_rng(6)
    for shape in [(16, 3, 3, 3), (3, 16, 1, 1), (64, 32), (5, 200)]:
        r0, r1 = evbmf_rank_estimator(rng.normal(size=shape))
        assert isinstance(r0, int) and isinstance(r1, int)
        assert 1 <= r0 <= shape[0] and 1 <= r1 <= shape[1]


@pytest.mark.parametrize("weights, kwargs, error, match", [
    pytest.param(np.ones(5), {}, ValueError, "at least two axes", id="vector"),
    pytest.param(np.ones((0, 4)), {}, ValueError, "empty", id="empty"),
    pytest.param(np.array([[1.0, math.nan], [0.0, 1.0]]), {}, ValueError, "NaN", id="nan"),
    pytest.param(np.array([[1.0, math.inf], [0.0, 1.0]]), {}, ValueError, "infinity", id="inf"),
    pytest.param(np.ones((4, 4)), {"rank_ratio_if_EVBMF_fails": 0.0}, ValueError, "0, 1", id="ratio-zero"),
    pytest.param(np.ones((4, 4)), {"rank_ratio_if_EVBMF_fails": math.nan}, ValueError, "0, 1", id="ratio-nan"),
    pytest.param(np.ones((4, 4)), {"rank_ratio_if_EVBMF_fails": "0.2"}, TypeError, "real number", id="ratio-text"),
    pytest.param(np.ones((4, 4)), {"rank_ratio_if_EVBMF_fails": True}, TypeError, "real number", id="ratio-bool"),
])
def test_bad_input_is_refused_clearly(weights, kwargs, error, match):
    with pytest.raises(error, match=match):
        evbmf_rank_estimator(weights, **kwargs)


@pytest.mark.parametrize("shape", [(0, 4), (4, 0), (0, 0)], ids=str)
def test_an_empty_matrix_is_refused_clearly(shape):
    with pytest.raises(ValueError, match=r"at least one row and one column, got shape \({}, {}\)".format(*shape)):
        evbmf_matrix_rank(np.ones(shape))


def test_the_singular_values_are_computed_under_the_engine_thread_count(monkeypatch, blas_pool):
    seen, svd = [], np.linalg.svd

    def recording(*args, **kwargs):
        seen.append(blas_pool())
        return svd(*args, **kwargs)

    monkeypatch.setattr(np.linalg, "svd", recording)
    weights = np.random.default_rng(0).normal(size=(16, 8, 3, 3))
    evbmf_rank_estimator(weights)
    evbmf_matrix_rank(weights[:, :, 0, 0])
    assert seen == [{1}] * 3 and blas_pool() == {2}

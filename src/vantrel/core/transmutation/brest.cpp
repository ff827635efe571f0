// Rank estimation by empirical variational Bayesian matrix factorisation
// (EVBMF): the global analytic solution of Nakajima et al. (2013).
//
// For an L x M matrix (L <= M) observed as low rank plus Gaussian noise, the
// EVBMF posterior keeps exactly the singular values above a threshold that
// depends only on the shape and on the noise variance; the noise variance
// itself is the minimiser of a one-dimensional free energy.  A weight tensor
// gets one such estimate per axis: axis 0 on its mode-0 unfolding
// (s0, s1 * k...), axis 1 on its mode-1 unfolding (s1, s0 * k...).
//
// NumPy computes the singular values; the free energy and its minimisation
// are plain C++ below.
#include <vkit/blas.hpp>
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// --- the analytic solution -------------------------------------------------

// Positive root tau of x = (1 + tau)(1 + alpha / tau), for x above the
// threshold xubar.
double tau_of(double x, double alpha) {
    double b = x - (1.0 + alpha);
    return 0.5 * (b + std::sqrt(std::max(b * b - 4.0 * alpha, 0.0)));
}

// Free energy of the EVBMF solution, up to constants, on the piece where the
// first `kept` components pass the threshold.  `x2` holds s_h^2 / M per
// component (all min(L, M) of them, L <= M) and `v` is the noise variance in
// the same unit; within a piece the energy is smooth in v, and across the
// breakpoints v = x2_h / xubar it jumps.  Each term's -log(x2_h) is the same
// for every v and every piece and is left out, so a zero singular value adds
// a finite term instead of an infinite one.
double piece_energy(double v, double alpha, const std::vector<double>& x2, std::size_t kept) {
    const double log_v = std::log(v);
    double obj = 0.0;
    for (std::size_t h = 0; h < x2.size(); ++h) {
        double x = x2[h] / v;
        if (h < kept) {
            double t = tau_of(x, alpha);
            obj += x - t + std::log(t + 1.0) + log_v + alpha * std::log(t / alpha + 1.0);
        } else {
            obj += x + log_v;
        }
    }
    return obj;
}

// Minimiser of f on [lo, hi] by golden-section search with parabolic steps
// (Brent's bounded method); `xatol` is absolute in the unit of the argument.
template <typename F>
double minimise_bounded(F f, double lo, double hi, double xatol, int max_iter = 500) {
    const double golden = 0.5 * (3.0 - std::sqrt(5.0));
    const double sqrt_eps = std::sqrt(std::numeric_limits<double>::epsilon());
    double a = lo, b = hi;
    double v = a + golden * (b - a), w = v, x = v;
    double fx = f(x), fv = fx, fw = fx;
    double d = 0.0, e = 0.0;
    for (int iter = 0; iter < max_iter; ++iter) {
        double mid = 0.5 * (a + b);
        double tol1 = sqrt_eps * std::fabs(x) + xatol / 3.0;
        double tol2 = 2.0 * tol1;
        if (std::fabs(x - mid) <= tol2 - 0.5 * (b - a))
            break;
        bool golden_step = true;
        if (std::fabs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0)
                p = -p;
            q = std::fabs(q);
            double etemp = e;
            e = d;
            if (std::fabs(p) < std::fabs(0.5 * q * etemp) && p > q * (a - x) && p < q * (b - x)) {
                d = p / q;
                double u = x + d;
                if ((u - a) < tol2 || (b - u) < tol2)
                    d = (mid >= x) ? tol1 : -tol1;
                golden_step = false;
            }
        }
        if (golden_step) {
            e = (x >= mid) ? a - x : b - x;
            d = golden * e;
        }
        double u = (std::fabs(d) >= tol1) ? x + d : x + (d > 0 ? tol1 : -tol1);
        double fu = f(u);
        if (fu <= fx) {
            if (u >= x)
                a = x;
            else
                b = x;
            v = w, fv = fw;
            w = x, fw = fx;
            x = u, fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || w == x) {
                v = w, fv = fw;
                w = u, fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u, fv = fu;
            }
        }
    }
    return x;
}

// Lowest value of a smooth piece on [lo, hi] (log-variance units): a coarse
// scan finds the basin, Brent's method refines it, and both ends count, since
// the best point of a piece may sit on its edge.
template <typename F>
double piece_minimum(F f, double lo, double hi) {
    const int scan = 16;
    double best = std::min(f(lo), f(hi));
    if (!(hi > lo))
        return best;
    double step = (hi - lo) / scan, at = lo, at_value = best;
    for (int i = 1; i < scan; ++i) {
        double u = lo + i * step, value = f(u);
        if (value < at_value)
            at = u, at_value = value;
    }
    best = std::min(best, at_value);
    double u = minimise_bounded(f, std::max(lo, at - step), std::min(hi, at + step), 1e-12);
    return std::min(best, f(u));
}

// Outcome of the EVBMF estimate on one matrix.
struct Estimate {
    enum Kind { KEPT, NOTHING_KEPT, UNDEFINED } kind;
    long long rank;
};

// The EVBMF rank of an L x M matrix with singular values `s` (descending,
// min(L, M) of them): the number of components of the global minimum of the
// free energy over the noise variance.  UNDEFINED for a matrix too small to
// bound the noise or a zero matrix, NOTHING_KEPT when the minimum keeps no
// component.
//
// The free energy jumps where a component crosses the threshold, so it is
// minimised on each smooth piece and the best piece wins.  Everything runs in
// units of the mean energy and in log-variance, so the rank does not depend
// on the scale of the weights.
Estimate evbmf_rank(double rows, double cols, std::vector<double> s) {
    double L = std::min(rows, cols), M = std::max(rows, cols);
    const double alpha = L / M;
    const double tauubar = 2.5129 * std::sqrt(alpha);
    const double xubar = (1.0 + tauubar) * (1.0 + alpha / tauubar);
    const std::size_t H = s.size();
    if (H == 0)
        return {Estimate::UNDEFINED, 0};

    // Bounds of the noise variance: at most all energy is noise; at least the
    // energy of the singular values that no solution can keep.  At most
    // xi = ceil(L / (1 + alpha)) - 1 components can be kept, so the values
    // from the (xi + 1)-th on (index xi here) bound the noise from below.
    double energy = 0.0;
    for (double sv : s)
        energy += sv * sv;
    const double unit = energy / (L * M);  // the upper bound, and the unit below
    if (!(unit > 0.0) || !std::isfinite(unit))
        return {Estimate::UNDEFINED, 0};
    std::vector<double> x2(H);
    for (std::size_t h = 0; h < H; ++h)
        x2[h] = (s[h] / std::sqrt(unit)) * (s[h] / std::sqrt(unit)) / M;
    const std::size_t xi = static_cast<std::size_t>(
        std::min(std::ceil(L / (1.0 + alpha)) - 1.0, static_cast<double>(H) - 1.0));
    double tail = 0.0;
    for (std::size_t h = xi; h < H; ++h)
        tail += x2[h];
    tail /= static_cast<double>(H - xi);
    const double lower = std::max(x2[xi] / xubar, tail), upper = 1.0;
    if (!(lower > 0.0) || !(lower < upper))
        return {Estimate::UNDEFINED, 0};

    // Piece k keeps components 0..k-1: x2[k-1] / xubar > v >= x2[k] / xubar.
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_kept = 0;
    for (std::size_t k = 0; k <= H; ++k) {
        double hi = k == 0 ? upper : std::min(upper, x2[k - 1] / xubar);
        double lo = k == H ? lower : std::max(lower, x2[k] / xubar);
        if (!(lo <= hi))
            continue;
        auto f = [&](double u) { return piece_energy(std::exp(u), alpha, x2, k); };
        double value = piece_minimum(f, std::log(lo), std::log(hi));
        if (value < best)
            best = value, best_kept = k;
    }
    if (best_kept == 0)
        return {Estimate::NOTHING_KEPT, 0};
    return {Estimate::KEPT, static_cast<long long>(best_kept)};
}

// --- binding ----------------------------------------------------------------

py::object numpy() { return py::module_::import("numpy"); }

// Singular values (descending) of `w` unfolded along `axis`, with the shape of
// the unfolding.
std::vector<double> unfolded_singular_values(py::object w, int axis, double& rows, double& cols) {
    py::object np = numpy();
    py::object moved = np.attr("moveaxis")(w, axis, 0);
    py::tuple shape = moved.attr("shape");
    long long n = shape[0].cast<long long>();
    py::object mat = moved.attr("reshape")(n, -1);
    py::tuple mshape = mat.attr("shape");
    rows = mshape[0].cast<double>();
    cols = mshape[1].cast<double>();
    vkit::BlasThreadLimit blas;
    py::object sv = np.attr("linalg").attr("svd")(mat, py::arg("compute_uv") = false);
    return np.attr("asarray")(sv, py::arg("dtype") = "float64").attr("tolist")().cast<std::vector<double>>();
}

double checked_ratio(py::handle ratio) {
    if (py::isinstance<py::bool_>(ratio) || !py::isinstance(ratio, py::module_::import("numbers").attr("Real")))
        vkit::raise_type_error("rank_ratio_if_EVBMF_fails must be a real number, got " +
                               vkit::str(py::type::handle_of(ratio).attr("__name__")));
    double r = py::float_(py::reinterpret_borrow<py::object>(ratio)).cast<double>();
    if (!(r > 0.0 && r <= 1.0))
        vkit::raise_value_error("rank_ratio_if_EVBMF_fails must lie in (0, 1], got " + vkit::repr(ratio));
    return r;
}

// The fallback rank of an axis of length n: ceil(ratio * n), at least 1.
long long fallback_rank(double ratio, long long n) {
    long long r = static_cast<long long>(std::ceil(ratio * static_cast<double>(n)));
    return std::clamp<long long>(r, 1, n);
}

py::tuple evbmf_rank_estimator(py::object weights, py::object ratio_arg) {
    double ratio = checked_ratio(ratio_arg);
    py::object np = numpy();
    py::object w = np.attr("asarray")(weights, py::arg("dtype") = "float64");
    long long ndim = w.attr("ndim").cast<long long>();
    if (ndim < 2)
        vkit::raise_value_error("evbmf_rank_estimator needs weights of at least two axes, got shape " +
                                vkit::str(w.attr("shape")));
    if (w.attr("size").cast<long long>() == 0)
        vkit::raise_value_error("evbmf_rank_estimator got empty weights of shape " + vkit::str(w.attr("shape")));
    if (!np.attr("all")(np.attr("isfinite")(w)).cast<bool>())
        vkit::raise_value_error("evbmf_rank_estimator got weights holding NaN or infinity");
    py::tuple shape = w.attr("shape");
    py::list ranks;
    for (int axis = 0; axis < 2; ++axis) {
        long long n = shape[axis].cast<long long>();
        double rows = 0, cols = 0;
        std::vector<double> s = unfolded_singular_values(w, axis, rows, cols);
        Estimate estimate;
        {
            py::gil_scoped_release released;
            estimate = evbmf_rank(rows, cols, std::move(s));
        }
        long long r = 0;
        if (estimate.kind == Estimate::KEPT) {
            r = std::clamp<long long>(estimate.rank, 1, n);
        } else {
            r = fallback_rank(ratio, n);
            const char* why = estimate.kind == Estimate::NOTHING_KEPT
                                  ? "EVBMF keeps no component on axis %d of weights of shape %s: rank %d from the "
                                    "fallback ratio %s"
                                  : "EVBMF is undefined on axis %d of weights of shape %s (too short to bound the "
                                    "noise, or all zero): rank %d from the fallback ratio %s";
            VKIT_DEBUG(VKIT_LOGGER, why, py::int_(axis), vkit::str(shape), py::int_(r), py::float_(ratio));
        }
        ranks.append(r);
    }
    return py::tuple(ranks);
}

}  // namespace

PYBIND11_MODULE(brest, m) {
    m.doc() = "Rank estimation by empirical variational Bayesian matrix factorisation (EVBMF).";
    vkit::install_logger(m);
    m.def("evbmf_rank_estimator", &evbmf_rank_estimator, py::arg("weights"),
          py::arg("rank_ratio_if_EVBMF_fails") = 0.2,
          "The pair (rank of axis 0, rank of axis 1) that EVBMF keeps for `weights` (an array of at least two "
          "axes), each estimated on the unfolding along that axis.  Where the estimate is undefined (an axis "
          "too short to bound the noise, an all-zero unfolding, nothing kept), the axis gets "
          "ceil(rank_ratio_if_EVBMF_fails * length), at least 1.");
    m.def(
        "evbmf_matrix_rank",
        [](py::object matrix) -> py::object {
            py::object np = numpy();
            py::object mat = np.attr("asarray")(matrix, py::arg("dtype") = "float64");
            if (mat.attr("ndim").cast<long long>() != 2)
                vkit::raise_value_error("evbmf_matrix_rank needs a matrix, got shape " + vkit::str(mat.attr("shape")));
            if (mat.attr("size").cast<long long>() == 0)
                vkit::raise_value_error("evbmf_matrix_rank needs a matrix with at least one row and one column, "
                                        "got shape " + vkit::str(mat.attr("shape")));
            if (!np.attr("all")(np.attr("isfinite")(mat)).cast<bool>())
                vkit::raise_value_error("evbmf_matrix_rank got a matrix holding NaN or infinity");
            double rows = 0, cols = 0;
            std::vector<double> s = unfolded_singular_values(mat, 0, rows, cols);
            Estimate estimate = evbmf_rank(rows, cols, std::move(s));
            if (estimate.kind != Estimate::KEPT)
                return py::none();
            return py::int_(estimate.rank);
        },
        py::arg("matrix"), "The EVBMF rank of a matrix, or None where the estimate is undefined.");
}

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
// NumPy computes the singular values; the free energy, its minimisation and
// the threshold are plain C++ below.
#include <vkit/vkit.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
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

// Free energy of the EVBMF solution as a function of the noise variance,
// up to constants.  `s` are all min(L, M) singular values, L <= M.
double free_energy(double sigma2, double L, double M, const std::vector<double>& s, double xubar) {
    const double alpha = L / M;
    double obj = 0.0;
    for (double sv : s) {
        double x = sv * sv / (M * sigma2);
        if (x > xubar) {
            double t = tau_of(x, alpha);
            obj += x - t + std::log((t + 1.0) / x) + alpha * std::log(t / alpha + 1.0);
        } else {
            obj += x - std::log(x);
        }
    }
    // s holds every singular value: no residual, and H = L.
    return obj;
}

// Minimiser of f on [lo, hi] by golden-section search with parabolic steps
// (Brent's bounded method).
template <typename F>
double minimise_bounded(F f, double lo, double hi, double xatol = 1e-10, int max_iter = 500) {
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

// The EVBMF rank of an L x M matrix with singular values `s` (descending,
// min(L, M) of them), or nothing when the estimate is undefined: a matrix too
// small to bound the noise, a zero matrix, or a solution that keeps nothing.
std::optional<long long> evbmf_rank(double rows, double cols, std::vector<double> s) {
    double L = std::min(rows, cols), M = std::max(rows, cols);
    const double alpha = L / M;
    const double tauubar = 2.5129 * std::sqrt(alpha);
    const double xubar = (1.0 + tauubar) * (1.0 + alpha / tauubar);
    const std::size_t H = s.size();

    // Bounds of the noise variance: at most all energy is noise; at least the
    // energy of the singular values that no solution can keep.  At most
    // xi = ceil(L / (1 + alpha)) - 1 components can be kept, so the values
    // from the (xi + 1)-th on (index xi here) bound the noise from below.
    if (H == 0)
        return std::nullopt;
    const std::size_t xi = static_cast<std::size_t>(
        std::min(std::ceil(L / (1.0 + alpha)) - 1.0, static_cast<double>(H) - 1.0));
    double energy = 0.0;
    for (double sv : s)
        energy += sv * sv;
    double upper = energy / (L * M);
    double tail = 0.0;
    for (std::size_t h = xi; h < H; ++h)
        tail += s[h] * s[h];
    tail /= static_cast<double>(H - xi);
    double first = s[xi];
    double lower = std::max(first * first / (M * xubar), tail / M);
    if (!(upper > 0.0) || !std::isfinite(upper) || !(lower > 0.0) || !(lower < upper))
        return std::nullopt;

    double sigma2 = minimise_bounded(
        [&](double v) { return free_energy(v, L, M, s, xubar); }, lower, upper);
    if (!std::isfinite(sigma2) || sigma2 <= 0.0)
        return std::nullopt;
    double threshold = std::sqrt(M * sigma2 * xubar);
    long long rank = 0;
    for (double sv : s)
        rank += sv > threshold ? 1 : 0;
    if (rank < 1)
        return std::nullopt;
    return rank;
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
        std::optional<long long> rank;
        {
            py::gil_scoped_release released;
            rank = evbmf_rank(rows, cols, std::move(s));
        }
        long long r = rank ? std::clamp<long long>(*rank, 1, n) : fallback_rank(ratio, n);
        ranks.append(r);
    }
    return py::tuple(ranks);
}

}  // namespace

PYBIND11_MODULE(brest, m) {
    m.doc() = "Rank estimation by empirical variational Bayesian matrix factorisation (EVBMF).";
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
            if (!np.attr("all")(np.attr("isfinite")(mat)).cast<bool>())
                vkit::raise_value_error("evbmf_matrix_rank got a matrix holding NaN or infinity");
            double rows = 0, cols = 0;
            std::vector<double> s = unfolded_singular_values(mat, 0, rows, cols);
            std::optional<long long> rank = evbmf_rank(rows, cols, std::move(s));
            if (!rank)
                return py::none();
            return py::int_(*rank);
        },
        py::arg("matrix"), "The EVBMF rank of a matrix, or None where the estimate is undefined.");
}

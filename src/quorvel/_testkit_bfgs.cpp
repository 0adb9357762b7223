// The BFGS port of the numerics kit, exposed to the kit's tests.
#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/npy_blas.hpp"
#include "qcore/numerics/bfgs.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace testkit {

// The whole search runs with the GIL held, because the objective calls back into Python at each
// evaluation; releasing it around the minimizer would break those calls.
void bind_bfgs(nb::module_& m) {
  qb::load_npy_blas();
  m.def("bfgs", [](nb::handle f, nb::handle x0, double gtol, nb::handle maxiter, double norm, double eps,
                   double xrtol, double c1, double c2) {
    qcore::num::BfgsOptions o;
    o.gtol = gtol;
    // None keeps the iteration limit that BfgsOptions starts with; a number replaces it.
    if (!maxiter.is_none()) o.maxiter = qb::to_int(maxiter, "maxiter");
    o.norm = norm;
    o.eps = eps;
    o.xrtol = xrtol;
    o.c1 = c1;
    o.c2 = c2;
    // Keeps the iterates, which the allvecs entry of the returned dict is built from.
    o.return_all = true;
    // The lambda holds f as a borrowed handle, without a reference of its own. That suffices
    // because obj is local and the call's arguments outlive it.
    qcore::num::Objective obj = [f](const std::vector<double>& x) {
      return qb::to_real(f(qb::float_array(x)), "f(x)");
    };
    qcore::num::BfgsResult r = qcore::num::minimize_bfgs(obj, qb::to_reals(x0, "x0"), o);
    nb::dict d;
    d["x"] = qb::to_pylist(r.x);
    d["fun"] = r.fun;
    d["jac"] = qb::to_pylist(r.jac);
    nb::list h, all;
    for (const auto& row : r.hess_inv) h.append(qb::to_pylist(row));
    for (const auto& v : r.allvecs) all.append(qb::to_pylist(v));
    d["hess_inv"] = h;
    d["allvecs"] = all;
    d["nfev"] = r.nfev;
    d["njev"] = r.njev;
    d["nit"] = r.nit;
    d["status"] = r.status;
    d["success"] = r.success;
    d["message"] = r.message;
    return d;
  }, "f"_a, "x0"_a, "gtol"_a = 1e-5, "maxiter"_a = nb::none(), "norm"_a = INFINITY, "eps"_a = 1.4901161193847656e-08,
     "xrtol"_a = 0.0, "c1"_a = 1e-4, "c2"_a = 0.9);
}

}  // namespace testkit

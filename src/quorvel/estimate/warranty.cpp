// quorvel.estimate.warranty: warranty analysis. The triangle, the fit and the
// forecast are bound in warranty_fit.cpp, the post-fit analyses in
// warranty_post.cpp and the re-simulation check in warranty_trust.cpp; this
// file holds the module and the numeric core that the grouped lognormal fit
// of quorvel.estimate.selvane borrows (the grouped lognormal search and the
// central-difference Hessian). Loading the module imports nothing heavy: the
// sibling estimators and scipy are looked up when first needed.
#include <memory>
#include <vector>

#include "bind/bind.hpp"
#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/passes.hpp"
#include "bind/py_hessian.hpp"
#include "qcore/warranty/lognormal_grouped.hpp"
#include "quorvel/estimate/warranty_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace wr = qcore::warranty;

namespace {

// The returned objective: (mu, ln sigma) unpacked as Python unpacks two
// values, then the C++ likelihood.
nb::object negll_callable(std::shared_ptr<const wr::LognormalGroupedNegll> negll) {
  return nb::cpp_function(
      [negll](nb::handle th) {
        nb::object v = qb::unpack(th, 2);
        PyObject** items = PySequence_Fast_ITEMS(v.ptr());
        return (*negll)(qb::to_real(items[0], "mu"), qb::to_real(items[1], "ln sigma"));
      },
      nb::name("negll"), "th"_a,
      "Minus the grouped lognormal log-likelihood at th = (mu, ln sigma); 1e12 where a row has no probability.");
}

nb::tuple lognormal_grouped(nb::handle intervals, nb::handle /*ci: accepted, never read*/) {
  auto negll = std::make_shared<const wr::LognormalGroupedNegll>(qb::grouped_rows_from_py(intervals));
  wr::LognormalGroupedFit fit;
  {
    nb::gil_scoped_release unlocked;
    fit = wr::lognormal_grouped(*negll);
  }
  return nb::make_tuple(qb::float_array(fit.x), fit.loglik, negll_callable(negll));
}

nb::object num_hessian(nb::handle fun, nb::handle x, nb::handle rel) {
  const std::vector<double> xv = qb::to_reals(x, "x");
  const double r = qb::to_real(rel, "rel");
  return qb::py_hessian(fun, xv,
                        [r](const auto& f, const std::vector<double>& at) { return wr::num_hessian(f, at, r); });
}

}  // namespace

NB_MODULE(warranty, m) {
  qb::init_module(m);
  m.def("_lognormal_grouped", &lognormal_grouped, "intervals"_a, "ci"_a.none(),
        "Grouped lognormal maximum likelihood: ((mu, ln sigma) array, loglik, negll); ci is not used.");
  m.def("_num_hessian", &num_hessian, "fun"_a, "x"_a, "rel"_a = 1e-4,
        "Hessian of fun at x by four-point central differences with steps rel * max(|x_i|, 1).");
  warranty_bind::register_fit(m);
  warranty_bind::register_post(m);
  warranty_bind::register_trust(m);
  qb::add_pass_counter(m);
}

// quorvel.estimate.tessar: repairable systems with virtual age. This module
// holds the generalized-renewal block model that a diagram block can carry: an
// immutable record with its survival function, the remaining-life law at a
// virtual age, and the age advance after a repair.
#include "bind/bind.hpp"
#include "bind/records.hpp"
#include "qcore/tessar/block_model.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::handle conditional_cls;

double real_attr(nb::handle self, const char* name) { return qb::to_real(self.attr(name), name); }

qcore::tessar::BlockModel model_of(nb::handle self) {
  qcore::tessar::BlockModel m;
  m.beta = real_attr(self, "beta");
  m.eta = real_attr(self, "eta");
  m.q = real_attr(self, "q");
  m.kijima_ii = nb::getattr(self, "kijima", nb::str("I")).equal(nb::str("II"));
  return m;
}

nb::object frozen_dataclass(nb::module_& m, const char* name, const char* doc, nb::list specs) {
  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::object cls = dc.attr("make_dataclass")(name, specs, "frozen"_a = true, "module"_a = m.attr("__name__"));
  nb::setattr(cls, "__doc__", nb::str(doc));
  nb::setattr(m, name, cls);
  return cls;
}

}  // namespace

NB_MODULE(tessar, m) {
  qb::init_module(m);
  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::object field = dc.attr("field");

  nb::list cspecs;
  for (const char* f : {"beta", "eta", "v"}) cspecs.append(nb::make_tuple(f, "float"));
  conditional_cls = frozen_dataclass(
      m, "_TessarConditional",
      "Remaining-life law of a virtual-age unit: survival over further operating hours at virtual age v.",
      cspecs).inc_ref();
  qb::add_method(conditional_cls, "reliability",
      [](nb::handle self, nb::handle x) {
        qcore::tessar::BlockModel b;
        b.beta = real_attr(self, "beta");
        b.eta = real_attr(self, "eta");
        return b.conditional(real_attr(self, "v"), qb::to_real(x, "x"));
      },
      "x"_a,
      "Survival over x further operating hours.\n\n"
      "Parameters\n----------\nx : float\n    Operating hours from the virtual age v.\n\n"
      "Returns\n-------\nfloat\n    exp(-min(H(v + x) - H(v), 700)), 1.0 for x <= 0, with H(t) = (t/eta)**beta.");

  nb::list specs;
  specs.append(nb::make_tuple("beta", "float"));
  specs.append(nb::make_tuple("eta", "float"));
  specs.append(nb::make_tuple("q", "float"));
  specs.append(nb::make_tuple("kijima", "str", field("default"_a = "I")));
  specs.append(nb::make_tuple("kind", "str", field("default"_a = "tessar")));
  nb::object cls = frozen_dataclass(
      m, "TessarBlockModel",
      "Generalized-renewal block model: a Weibull unit whose repairs restore it\n"
      "only partly, through a virtual age (Kijima type I or II).\n\n"
      "Parameters\n----------\nbeta : float\n    Weibull shape of a new unit.\n"
      "eta : float\n    Weibull scale in hours.\n"
      "q : float\n    Restoration factor: 0 as good as new, 1 as bad as old.\n"
      "kijima : str\n    \"I\" (default): a repair removes the damage of the last life only;\n"
      "    \"II\": a repair scales the whole virtual age.\n"
      "kind : str\n    Always \"tessar\".",
      specs);
  qb::add_method(cls, "reliability",
      [](nb::handle self, nb::handle t) { return model_of(self).reliability(qb::to_real(t, "t")); }, "t"_a,
      nb::sig("def reliability(self, t: float) -> float"),
      "Survival of a new unit to age t.\n\n"
      "Parameters\n----------\nt : float\n    Age in hours.\n\n"
      "Returns\n-------\nfloat\n    exp(-min((t/eta)**beta, 700)); 1.0 for t <= 0.");
  qb::add_method(cls, "conditional",
      [](nb::handle self, nb::handle v) {
        double age = qb::to_real(v, "v");
        age = age > 0.0 ? age : 0.0;
        return conditional_cls(self.attr("beta"), self.attr("eta"), nb::float_(age));
      },
      "v"_a, nb::sig("def conditional(self, v: float) -> quorvel.estimate.tessar._TessarConditional"),
      "The remaining-life law of a unit at virtual age v.\n\n"
      "Parameters\n----------\nv : float\n    Virtual age in hours (negative counts as 0).\n\n"
      "Returns\n-------\n_TessarConditional\n    A law whose reliability(x) is the survival over x further hours.");
  qb::add_method(cls, "advance",
      [](nb::handle self, nb::handle v, nb::handle x) {
        return model_of(self).advance(qb::to_real(v, "v"), qb::to_real(x, "x"));
      },
      "v"_a, "x"_a, nb::sig("def advance(self, v: float, x: float) -> float"),
      "The virtual age after a repair.\n\n"
      "Parameters\n----------\nv : float\n    Virtual age before the life that just ended, in hours.\n"
      "x : float\n    Operating hours of that life (negative counts as 0).\n\n"
      "Returns\n-------\nfloat\n    q*(v + x) for Kijima type \"II\", else v + q*x.");
}

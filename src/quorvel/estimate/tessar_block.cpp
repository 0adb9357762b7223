// The generalized-renewal block model that a diagram block can carry: an
// immutable record with its survival function, the remaining-life law at a
// virtual age, the age advance after a repair, and its source label.
#include "qcore/tessar/block_model.hpp"
#include "quorvel/estimate/tessar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessar_bind {

namespace {

// Filled by register_block and read by the conditional method at call time. The reference is given
// up by release() and not dropped again here, so the class outlives the registration.
nb::handle conditional_cls;

// Reads the field afresh from the Python record at the moment of the call; the field's name is
// also handed to to_real as the name of the value.
double real_attr(nb::handle self, const char* name) { return qb::to_real(self.attr(name), name); }

qcore::tessar::BlockModel model_of(nb::handle self) {
  qcore::tessar::BlockModel m;
  m.beta = real_attr(self, "beta");
  m.eta = real_attr(self, "eta");
  m.q = real_attr(self, "q");
  m.kijima_ii = nb::getattr(self, "kijima", nb::str("I")).equal(nb::str("II"));
  return m;
}

}  // namespace

// The remaining-life class is made first because the block model's conditional method builds
// instances of it.
void register_block(nb::module_& m) {
  conditional_cls = make_record(
      m, "_TessarConditional",
      {{"beta", "float"}, {"eta", "float"}, {"v", "float"}},
      "Remaining-life law of a virtual-age unit: survival over further operating hours at virtual age v.",
      true).release();
  qb::add_method(conditional_cls, "reliability",
      [](nb::handle self, nb::handle x) {
        // The record has no q or Kijima type, so those two members keep the struct's defaults.
        // With beta 2, eta 100, v 100 and x 100 the hazard grows from 1 to 4, and the survival is
        // exp(-3), about 0.05.
        qcore::tessar::BlockModel b;
        b.beta = real_attr(self, "beta");
        b.eta = real_attr(self, "eta");
        return b.conditional(real_attr(self, "v"), qb::to_real(x, "x"));
      },
      "x"_a,
      "Survival over x further operating hours.\n\n"
      "Parameters\n----------\nx : float\n    Operating hours from the virtual age v.\n\n"
      "Returns\n-------\nfloat\n    exp(-min(H(v + x) - H(v), 700)), 1.0 for x <= 0, with H(t) = (t/eta)**beta;\n"
      "    past v = eta the difference is taken as H(v) expm1(beta log1p(x/v)), which keeps\n"
      "    the digits of a short step.");

  // FieldSpec keeps a bare handle that owns nothing, so each default is released into it: the
  // reference stays alive after these locals are gone.
  nb::object dflt_i = nb::str("I"), dflt_kind = nb::str("tessar");
  nb::object cls = make_record(
      m, "TessarBlockModel",
      {{"beta", "float"},
       {"eta", "float"},
       {"q", "float"},
       {"kijima", "str", FieldSpec::Default, dflt_i.release()},
       {"kind", "str", FieldSpec::Default, dflt_kind.release()}},
      "Generalized-renewal block model: a Weibull unit whose repairs restore it\n"
      "only partly, through a virtual age (Kijima type I or II).\n\n"
      "Parameters\n----------\nbeta : float\n    Weibull shape of a new unit.\n"
      "eta : float\n    Weibull scale in hours.\n"
      "q : float\n    Restoration factor: 0 as good as new, 1 as bad as old.\n"
      "kijima : str\n    \"I\" (default): a repair removes the damage of the last life only;\n"
      "    \"II\": a repair scales the whole virtual age.\n"
      "kind : str\n    Always \"tessar\".",
      true);
  qb::add_method(cls, "reliability",
      [](nb::handle self, nb::handle t) { return model_of(self).reliability(qb::to_real(t, "t")); }, "t"_a,
      nb::sig("def reliability(self, t: float) -> float"),
      "Survival of a new unit to age t.\n\n"
      "Parameters\n----------\nt : float\n    Age in hours.\n\n"
      "Returns\n-------\nfloat\n    exp(-min((t/eta)**beta, 700)); 1.0 for t <= 0.");
  qb::add_method(cls, "conditional",
      [](nb::handle self, nb::handle v) {
        double age = qb::to_real(v, "v");
        // Written as a test for > 0 so that a NaN, which fails the comparison, becomes 0 just as a
        // negative age does.
        age = age > 0.0 ? age : 0.0;
        // beta and eta are passed on as stored, without conversion; they are read as numbers when
        // the law's reliability is called. The age goes in as a plain Python float.
        return nb::handle(conditional_cls)("beta"_a = self.attr("beta"), "eta"_a = self.attr("eta"),
                                           "v"_a = nb::float_(age));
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
  qb::add_method(cls, "label",
      [](nb::handle self) {
        // The template is filled by position, so this argument order (type, beta, eta, q) is part
        // of the contract with the catalogue text.
        return qb::tx("estimate.tessar.tessar_kijima_f_f")
            .attr("format")(self.attr("kijima"), self.attr("beta"), self.attr("eta"), self.attr("q"));
      },
      nb::sig("def label(self) -> str"),
      "The source label of a block that carries this model.\n\n"
      "The catalogue text of \"estimate.tessar.tessar_kijima_f_f\", filled with the\n"
      "Kijima type, beta, eta and q as stored (the template fixes the digits).\n\n"
      "Returns\n-------\nstr\n    The label.");
}

}  // namespace tessar_bind

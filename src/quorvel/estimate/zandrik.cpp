// quorvel.estimate.zandrik: nonparametric survival. The records, the module
// constants, and the registration of the functions.
#include "quorvel/estimate/zandrik_bind.hpp"

#include "bind/bind.hpp"
#include "quorvel/estimate/zandrik_docs.hpp"
#include "quorvel/estimate/zandrik_id.hpp"

namespace nb = nanobind;

namespace zandrik_bind {

// Defines the Python records of the nonparametric survival module and starts its registration.
// Each accessor keeps one descriptor in a function-local static, built on first use and returned
// by reference, so all binding files that call it work with the same class. At import the three
// classes are defined and given their docstrings first, and then the groups of functions are
// registered, so the classes exist before a function can return one.
qb::Record<qcore::survival::KmRow>& km_row_record() {
  using R = qcore::survival::KmRow;
  // Ties each Python attribute name to a field of the core row. No member has a default here,
  // unlike the other two records.
  static qb::Record<R> rec("KmRow", {
                                        qb::member("t", &R::t),
                                        qb::member("at_risk", &R::at_risk),
                                        qb::member("failed", &R::failed),
                                        qb::member("censored_after", &R::censored_after),
                                        qb::member("s", &R::s),
                                        qb::member("se", &R::se),
                                        qb::member("lo", &R::lo),
                                        qb::member("hi", &R::hi),
                                    });
  return rec;
}

// Only name and ok lack a default, so a failed candidate needs just those and a reason; the model
// then stays None and the figures NaN.
qb::Record<IdRowData>& id_row_record() {
  using R = IdRowData;
  // The defaults repeat the initialisers of IdRowData; keep both in step, or a row made in Python
  // would differ from one made in C++.
  static qb::Record<R> rec("IdRow", {
                                        qb::member("name", &R::name),
                                        qb::member("ok", &R::ok),
                                        qb::member("reason", &R::reason, qb::dflt("")),
                                        qb::member("model", &R::model, qb::dflt_none()),
                                        qb::member("loglik", &R::loglik, qb::dflt_nan()),
                                        qb::member("k_params", &R::k_params, qb::dflt(0)),
                                        qb::member("aicc", &R::aicc, qb::dflt_nan()),
                                        qb::member("b10", &R::b10, qb::dflt_nan()),
                                        qb::member("median", &R::median, qb::dflt_nan()),
                                    });
  return rec;
}

// The three counts and the level have no record default even though the struct initialises them,
// while the tables, names and overlay do.
qb::Record<SurvivalResultData>& survival_result_record() {
  using R = SurvivalResultData;
  // Containers are held as Python objects, so their defaults come from the list and dict helpers
  // and not from a plain value.
  static qb::Record<R> rec("SurvivalResult", {
                                                 qb::member("n", &R::n),
                                                 qb::member("n_fail", &R::n_fail),
                                                 qb::member("n_cens", &R::n_cens),
                                                 qb::member("ci", &R::ci),
                                                 qb::member("rows", &R::rows, qb::list_default()),
                                                 qb::member("quartiles", &R::quartiles, qb::dict_default()),
                                                 qb::member("id_rows", &R::id_rows, qb::list_default()),
                                                 qb::member("best_name", &R::best_name, qb::dflt("")),
                                                 qb::member("overlay_name", &R::overlay_name, qb::dflt("")),
                                                 qb::member("overlay", &R::overlay, qb::dflt_none()),
                                                 qb::member("failures", &R::failures, qb::list_default()),
                                                 qb::member("censored", &R::censored, qb::list_default()),
                                                 qb::member("warnings", &R::warnings, qb::list_default()),
                                             });
  return rec;
}

}  // namespace zandrik_bind

// The name given to the macro fixes the exported init symbol, so it must match the extension's
// file name for the import to work.
NB_MODULE(zandrik, m) {
  qb::init_module(m);
  // define returns the new class, and its docstring is set on it straight away from the text
  // header.
  nb::setattr(zandrik_bind::km_row_record().define(m), "__doc__", nb::str(zandrik_docs::km_row_class));
  nb::setattr(zandrik_bind::id_row_record().define(m), "__doc__", nb::str(zandrik_docs::id_row_class));
  nb::setattr(zandrik_bind::survival_result_record().define(m), "__doc__",
              nb::str(zandrik_docs::survival_result_class));
  // Runs after the definitions above, since these functions deal in the record classes.
  zandrik_bind::register_nonparametric(m);
  zandrik_bind::register_interval_identification(m);
  zandrik_bind::register_identification(m);
}

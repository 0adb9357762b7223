// quorvel.core.jovanti is bound from two files: the records, gates and engine
// (jovanti.cpp) and the cost curve with the identity layer
// (jovanti_identities.cpp). This header holds what they share.
#pragma once
#include "bind/bind.hpp"
#include "bind/records.hpp"
#include "qcore/cost/lifecycle.hpp"

namespace jovanti_bind {
namespace nb = nanobind;

struct CostRowData {
  nb::object name, basis, engine, cost, share;
};
struct IdentityData {
  nb::object id, verdict, note;
};
struct SparesInfoData {
  nb::object s, s_source;
  double service = 0.0, e_short = 0.0, holding = 0.0, shortage = 0.0, cost = 0.0;
};
struct I2InfoData {
  double rate_tau = 0.0, rate_rtf = 0.0, saving = 0.0, tau_star = 0.0;
  bool advice_fires = false;
};

qb::Record<CostRowData>& cost_row_record();
qb::Record<qcore::cost::CurvePoint>& curve_point_record();
qb::Record<IdentityData>& identity_record();

// The spares module's supported kinds (its `_SUPPORTED`), which its
// optimiser checks whoever calls it.
nb::handle spares_supported();

// _curve and _identities on the engine's Python values (the same functions
// the module exposes under those names).
nb::list curve(nb::handle inp, nb::handle model, nb::handle m, nb::handle H, nb::handle acq, nb::handle cm_arm,
               nb::handle sp_cost, nb::handle down, nb::handle salv, nb::handle total, nb::handle spares,
               nb::handle pm_row, nb::handle n_fail);
nb::list identities(nb::handle inp, nb::handle model, nb::handle m, nb::handle H, nb::handle mu_h,
                    nb::handle cm_arm, nb::handle pm_row, nb::handle spares, nb::handle rows, nb::handle gross,
                    nb::handle total, nb::handle curve, nb::handle i2);

void register_identities(nb::module_& m);

}  // namespace jovanti_bind

// The tessar module (repairable units with virtual age) is bound from several
// files; they share the texts fixed at import, the refusal helpers, the packed
// fleet object and the record helper declared here.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/ndarray.h>

#include "bind/bind.hpp"
#include "bind/records.hpp"
#include "qcore/tessar/fleet.hpp"
#include "qcore/tessar/walk.hpp"

namespace tessar_bind {
namespace nb = nanobind;

// ---- texts ----
// The template of a key: the text fixed when the module was imported for the
// nineteen load-time keys, else the catalogue's text at this call.
nb::object text(const std::string& key);
// Fetches the nineteen load-time texts (import fails when one is missing) and
// binds them as module constants; first: the nine bound right after the
// imports, else the last ten.
void load_texts(nb::module_& m, bool first);

// A ValueError with a refusal's text (named or positional fields).
[[noreturn]] void raise_refusal(const qcore::Refusal& r);
// A ValueError with a text filled with named fields of any Python value.
[[noreturn]] void raise_named(const std::string& key, nb::dict fields);
// Runs f, turning a qcore refusal into its ValueError with the module's text.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const qcore::Refusal& r) {
    raise_refusal(r);
  }
}

// ---- argument checks ----
// An int or a float (subclasses included) that is not a bool.
bool is_number(nb::handle x);
// is_number, finite and > 0 (never raises).
bool finite_pos(nb::handle x);
// kijima in KIJIMA_TYPES.
bool kijima_member(nb::handle kijima);
// kijima == "I" (type I); anything else is type II.
bool kijima_one(nb::handle kijima);
// The Kijima gate of the entry points: the call-time text when not a member.
void gate_kijima(nb::handle kijima);

// float(x) of a value of unit uid's log (an event time, an observation end,
// a covariate value), as Python reads it (numeric text and bools included).
// A complex number or a value float() cannot read is a TypeError or a
// refusal naming the unit and `what`; an integer past the doubles stands for
// the infinity of its sign.
double log_float(nb::handle x, nb::handle uid, const char* what);

// ---- the packed fleet ----
struct FleetBox {
  qcore::tessar::Fleet fleet;
  nb::object ids, tails, n_events, obs_end;
  nb::object gaps, mask, tprev;  // the padded n x m arrays, made when first read
};
FleetBox& fleet_of(nb::handle obj);
// The event log read and gated as _prepare does it (ids in mapping order).
std::vector<qcore::tessar::UnitLog> read_log(nb::handle units, bool gates, nb::tuple& ids);
// _prepare(units, gates): the gates in their order, then the packed fleet.
nb::object prepare(nb::handle units, bool gates);

// ---- records ----
struct FieldSpec {
  const char* name;
  const char* annotation;
  enum Kind { Required, Default, DictFactory } kind = Required;
  nb::handle deflt = nb::handle();
  bool repr = true;
};
// A dataclass of the module (frozen or not) with its docstring.
nb::object make_record(nb::module_& m, const char* name, const std::vector<FieldSpec>& fields, const char* doc,
                       bool frozen = false);

// numpy arrays made from C++ values.
nb::object array1(std::vector<double> v);
nb::object array2(std::vector<double> v, std::size_t rows, std::size_t cols);
nb::object read_only(nb::object arr);

// ---- the walk routines (tessar_walk.cpp), shared by the cards ----
std::string route(nb::handle q);
// Raises SimBudgetExceeded when the request is too large (life None: the
// Weibull law of beta and eta).
void budget_check(double beta, double eta, const std::vector<double>& horizons, long long n_hist, nb::handle life);
qcore::tessar::WalkResult simulate(double beta, double eta, double q, bool kijima_one, double horizon,
                                   const std::vector<double>& times, long long n_hist, nb::handle seed_seq,
                                   std::optional<double> mttr, long long cap, nb::handle life);
std::vector<double> exact_counts(double beta, double eta, nb::handle q, const std::vector<double>& times,
                                 nb::handle life);

// The module's objects other files need.
nb::handle module();
nb::handle sim_budget_exceeded();

void register_fleet(nb::module_& m);
void register_fit(nb::module_& m);
void register_bayes(nb::module_& m);
void register_checks(nb::module_& m);
void register_walk(nb::module_& m);
void register_fit_check(nb::module_& m);
void register_gamma(nb::module_& m);
void register_forward(nb::module_& m);
void register_block(nb::module_& m);

}  // namespace tessar_bind

// The life model record Durnop: its declaration (one, shared by the module
// that defines the class and every module that builds or reads models) and
// the conversions of its params, ci and cov fields.
#pragma once
#include "bind/records.hpp"
#include "qcore/life/data.hpp"
#include "qcore/life/durnop.hpp"

namespace qb {

// params: a mapping of names to numbers. A value that is not a number (a bool
// included) is kept and refused only when a formula reads it.
template <>
struct Convert<qcore::life::Params> {
  static std::string annotation() { return "dict[str, float]"; }
  static nb::object to(const qcore::life::Params& p) {
    nb::dict d;
    for (const auto& e : p.entries) d[e.name.c_str()] = nb::float_(e.value);
    return d;
  }
  static qcore::life::Params from(nb::handle h, const char* field);
};

using CiBounds = std::vector<std::pair<std::string, std::pair<std::optional<double>, std::optional<double>>>>;
// ci: a mapping of parameter names to (lower, upper); an empty or None entry is
// skipped, a None bound stays absent.
template <>
struct Convert<CiBounds> {
  static std::string annotation() { return "dict[str, tuple[float | None, float | None]]"; }
  static nb::object to(const CiBounds& ci);
  static CiBounds from(nb::handle h, const char* field);
};

using OptMatrix = std::optional<std::vector<std::vector<double>>>;
// cov: None, or a square matrix given as rows (lists, tuples or a 2-D array).
template <>
struct Convert<OptMatrix> {
  static std::string annotation() { return "list[list[float]] | None"; }
  static nb::object to(const OptMatrix& m);
  static OptMatrix from(nb::handle h, const char* field);
};

Record<qcore::life::Durnop>& durnop_record();

// MethodFit: one row of the estimation-method comparison (method, k, c, mttf,
// r with default None).
Record<qcore::life::MethodFit>& method_fit_record();

// The family of a model object's kind, read afresh; a kind outside the nine
// (or not a str) is refused ("estimate.durnop.model_kind_unknown", filled
// with the kind as it is).
qcore::life::Kind durnop_kind(nb::handle model);

// The kind and params of a model object, read afresh (for the evaluations);
// its kind is one of the nine (durnop_kind).
qcore::life::Durnop durnop_view(nb::handle model);

// Which evaluations of an object are not the Durnop record's own: overridden
// by a subclass or set on the instance. All false for a plain Durnop.
struct DurnopOverrides {
  bool ns = false, reliability = false, cdf = false, pdf = false, time_at_reliability = false, b_life = false,
       mttf = false;
};
DurnopOverrides durnop_overrides(nb::handle obj);

// A Durnop object's model as its methods see it: kind and params read afresh,
// and every overridden evaluation called back through the object, so that a
// method built on another one uses the object's own.
class DurnopSelf : public qcore::life::Durnop {
 public:
  explicit DurnopSelf(nb::handle obj);
  const DurnopOverrides& overrides() const { return ov_; }
  double ns(double t) const override;
  double reliability(double t) const override;
  double pdf(double t) const override;
  double time_at_reliability(double r) const override;
  double b_life(double q) const override;
  double mttf() const override;
  bool own_reliability() const override { return !(ov_.reliability || ov_.ns); }
  bool own_pdf() const override { return !ov_.pdf; }

 private:
  double call(const char* name, double x) const;
  nb::handle obj_;
  DurnopOverrides ov_;
};

}  // namespace qb

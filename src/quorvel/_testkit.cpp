// quorvel._testkit: a private module that exposes the shared C++ layer to the
// test suite (seeded draws, the special-function table, argument conversion,
// record round trips and error translation). Not part of the public surface.
#include <map>

#include "bind/bind.hpp"
#include "bind/records.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/weibull/grouped.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct Sample {
  std::string name;
  double value = 0.0;
  long long count = 0;
  std::vector<double> items;
  std::vector<std::string> notes;
};

qb::Record<Sample>& sample_record() {
  static qb::Record<Sample> rec("Sample", {
                                              qb::member("name", &Sample::name),
                                              qb::member("value", &Sample::value),
                                              qb::member("count", &Sample::count, qb::dflt(0)),
                                              qb::member("items", &Sample::items, qb::list_default()),
                                              qb::member("notes", &Sample::notes, qb::list_default()),
                                          });
  return rec;
}

std::vector<double> draw_with(qcore::Rng rng, const std::string& method, long long n, const std::vector<double>& p) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(n));
  for (long long i = 0; i < n; ++i) {
    if (method == "random") out.push_back(rng.random());
    else if (method == "standard_normal") out.push_back(rng.standard_normal());
    else if (method == "normal") out.push_back(rng.normal(p.at(0), p.at(1)));
    else if (method == "standard_exponential") out.push_back(rng.standard_exponential());
    else if (method == "exponential") out.push_back(rng.exponential(p.at(0)));
    else if (method == "weibull") out.push_back(rng.weibull(p.at(0)));
    else if (method == "standard_gamma") out.push_back(rng.standard_gamma(p.at(0)));
    else if (method == "gamma") out.push_back(rng.gamma(p.at(0), p.at(1)));
    else if (method == "lognormal") out.push_back(rng.lognormal(p.at(0), p.at(1)));
    else if (method == "uniform") out.push_back(rng.uniform(p.at(0), p.at(1)));
    else if (method == "beta") out.push_back(rng.beta(p.at(0), p.at(1)));
    else if (method == "poisson") out.push_back(static_cast<double>(rng.poisson(p.at(0))));
    else if (method == "binomial") out.push_back(static_cast<double>(rng.binomial(static_cast<int64_t>(p.at(0)), p.at(1))));
    else if (method == "integers")
      out.push_back(static_cast<double>(rng.integers(static_cast<int64_t>(p.at(0)), static_cast<int64_t>(p.at(1)))));
    else throw qcore::ValueError("unknown draw method " + method);
  }
  return out;
}

double special(const std::string& name, const std::vector<double>& a) {
  namespace sf = qcore::sf;
  static const std::map<std::string, std::function<double(const std::vector<double>&)>> table = {
      {"ndtr", [](auto& a) { return sf::ndtr(a.at(0)); }},
      {"ndtri", [](auto& a) { return sf::ndtri(a.at(0)); }},
      {"log_ndtr", [](auto& a) { return sf::log_ndtr(a.at(0)); }},
      {"gamma", [](auto& a) { return sf::gamma(a.at(0)); }},
      {"gammaln", [](auto& a) { return sf::gammaln(a.at(0)); }},
      {"digamma", [](auto& a) { return sf::digamma(a.at(0)); }},
      {"gammainc", [](auto& a) { return sf::gammainc(a.at(0), a.at(1)); }},
      {"gammaincc", [](auto& a) { return sf::gammaincc(a.at(0), a.at(1)); }},
      {"gammaincinv", [](auto& a) { return sf::gammaincinv(a.at(0), a.at(1)); }},
      {"gammainccinv", [](auto& a) { return sf::gammainccinv(a.at(0), a.at(1)); }},
      {"expit", [](auto& a) { return sf::expit(a.at(0)); }},
      {"logit", [](auto& a) { return sf::logit(a.at(0)); }},
      {"erf", [](auto& a) { return sf::erf(a.at(0)); }},
      {"erfinv", [](auto& a) { return sf::erfinv(a.at(0)); }},
      {"betainc", [](auto& a) { return sf::betainc(a.at(0), a.at(1), a.at(2)); }},
      {"betaincinv", [](auto& a) { return sf::betaincinv(a.at(0), a.at(1), a.at(2)); }},
      {"chdtr", [](auto& a) { return sf::chdtr(a.at(0), a.at(1)); }},
      {"chdtrc", [](auto& a) { return sf::chdtrc(a.at(0), a.at(1)); }},
      {"chdtri", [](auto& a) { return sf::chdtri(a.at(0), a.at(1)); }},
      {"fdtr", [](auto& a) { return sf::fdtr(a.at(0), a.at(1), a.at(2)); }},
      {"fdtrc", [](auto& a) { return sf::fdtrc(a.at(0), a.at(1), a.at(2)); }},
      {"fdtri", [](auto& a) { return sf::fdtri(a.at(0), a.at(1), a.at(2)); }},
      {"stdtr", [](auto& a) { return sf::stdtr(a.at(0), a.at(1)); }},
      {"stdtrit", [](auto& a) { return sf::stdtrit(a.at(0), a.at(1)); }},
      {"bdtr", [](auto& a) { return sf::bdtr(a.at(0), a.at(1), a.at(2)); }},
      {"bdtrc", [](auto& a) { return sf::bdtrc(a.at(0), a.at(1), a.at(2)); }},
      {"bdtri", [](auto& a) { return sf::bdtri(a.at(0), a.at(1), a.at(2)); }},
      {"pdtr", [](auto& a) { return sf::pdtr(a.at(0), a.at(1)); }},
      {"pdtrc", [](auto& a) { return sf::pdtrc(a.at(0), a.at(1)); }},
      {"pdtri", [](auto& a) { return sf::pdtri(a.at(0), a.at(1)); }},
      {"pdtrik", [](auto& a) { return sf::pdtrik(a.at(0), a.at(1)); }},
  };
  auto it = table.find(name);
  if (it == table.end()) throw qcore::KeyError(name);
  return it->second(a);
}

}  // namespace

NB_MODULE(_testkit, m) {
  qb::init_module(m);

  m.def("draw", [](nb::handle generator, const std::string& method, long long n, nb::handle params) {
    qb::Generator g = qb::as_generator(generator);
    return qb::to_pylist(draw_with(g.rng(), method, n, qb::to_reals_or_empty(params, "params")));
  }, "generator"_a, "method"_a, "n"_a, "params"_a = nb::none());
  m.def("draw_seeded", [](nb::handle entropy, std::vector<long long> spawn_key, const std::string& method,
                          long long n, nb::handle params) {
    qb::Generator g = qb::generator_from_seed_sequence(qb::seed_sequence(entropy, spawn_key));
    return qb::to_pylist(draw_with(g.rng(), method, n, qb::to_reals_or_empty(params, "params")));
  }, "entropy"_a, "spawn_key"_a, "method"_a, "n"_a, "params"_a = nb::none());
  m.def("special", [](const std::string& name, nb::args args) {
    std::vector<double> a;
    for (nb::handle h : args) a.push_back(qb::to_real(h, "argument"));
    return special(name, a);
  }, "name"_a, "args"_a);

  m.def("to_real", [](nb::handle h) { return qb::to_real(h, "x"); });
  m.def("to_int", [](nb::handle h) { return qb::to_int(h, "x"); });
  m.def("to_reals", [](nb::handle h) { return qb::to_pylist(qb::to_reals(h, "values")); });
  m.def("is_int", [](nb::handle h) { return qb::is_int(h); });
  m.def("is_real", [](nb::handle h) { return qb::is_real(h); });

  sample_record().define(m);
  // C++ -> Python -> C++ -> Python, doubling the numbers on the way.
  m.def("sample_roundtrip", [](nb::handle obj) {
    Sample s = sample_record().from_py(obj);
    s.value *= 2;
    for (double& x : s.items) x *= 2;
    s.notes.push_back("seen");
    return sample_record().to_py(s);
  });

  m.def("refuse", [](const std::string& key, nb::args args) {
    std::vector<qcore::Field> fields;
    for (nb::handle h : args) {
      if (PyBool_Check(h.ptr())) fields.emplace_back(nb::cast<bool>(h));
      else if (PyLong_Check(h.ptr())) fields.emplace_back(nb::cast<long long>(h));
      else if (PyFloat_Check(h.ptr())) fields.emplace_back(nb::cast<double>(h));
      else if (h.is_none()) fields.emplace_back(std::monostate{});
      else fields.emplace_back(nb::cast<std::string>(nb::str(h)));
    }
    throw qcore::Refusal(key, fields);
  }, "key"_a, "args"_a);
  m.def("raise_error", [](const std::string& kind, const std::string& msg) {
    if (kind == "ValueError") throw qcore::ValueError(msg);
    if (kind == "KeyError") throw qcore::KeyError(msg);
    if (kind == "OverflowError") throw qcore::OverflowError(msg);
    if (kind == "ZeroDivisionError") throw qcore::ZeroDivisionError(msg);
    if (kind == "TypeError") throw qcore::TypeError(msg);
    if (kind == "RuntimeError") throw qcore::RuntimeError(msg);
    if (kind == "AttributeError") throw qcore::AttributeError(msg);
    if (kind == "IndexError") throw qcore::IndexError(msg);
    if (kind == "LinAlgError") throw qcore::LinAlgError(msg);
    throw std::logic_error("unknown kind");
  });

  // The grouped Weibull negative log-likelihood at (ln beta, ln eta) over kept
  // rows (start, end, failed, censored), wall value included.
  m.def("weibull_grouped_negll", [](const std::vector<std::vector<double>>& rows, double lnb, double lne) {
    std::vector<qcore::weibull::GroupedRow> kept;
    for (const auto& r : rows) kept.push_back({r.at(0), r.at(1), r.at(2), r.at(3)});
    return qcore::weibull::GroupedLikelihood(kept).negll(lnb, lne);
  }, "rows"_a, "lnb"_a, "lne"_a);
}

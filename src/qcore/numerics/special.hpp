// scipy's compiled special functions, reached through the C capsules of
// scipy.special.cython_special. The table is filled on the first call of any
// wrapper below, by the loader the binding layer installs (bind/special.cpp),
// so importing a module does not import scipy.special; the algorithms call
// the inline wrappers, so the digits are scipy's own.
#pragma once
#include <atomic>

namespace qcore::sf {

using F1 = double (*)(double, int);
using F2 = double (*)(double, double, int);
using F3 = double (*)(double, double, double, int);

struct Table {
  // normal
  F1 ndtr = nullptr, ndtri = nullptr, log_ndtr = nullptr;
  // gamma family
  F1 gamma = nullptr, gammaln = nullptr, psi = nullptr, loggamma = nullptr;
  F2 gammainc = nullptr, gammaincc = nullptr, gammaincinv = nullptr, gammainccinv = nullptr;
  // logistic
  F1 expit = nullptr, logit = nullptr, log_expit = nullptr;
  // error function
  F1 erf = nullptr, erfc = nullptr, erfinv = nullptr, erfcinv = nullptr;
  // beta family
  F2 beta = nullptr, betaln = nullptr, binom = nullptr;
  F3 betainc = nullptr, betaincc = nullptr, betaincinv = nullptr, betainccinv = nullptr;
  // chi-square, F, Student t
  F2 chdtr = nullptr, chdtrc = nullptr, chdtri = nullptr;
  F3 fdtr = nullptr, fdtrc = nullptr, fdtri = nullptr;
  F2 stdtr = nullptr, stdtrit = nullptr;
  // binomial and Poisson
  F3 bdtr = nullptr, bdtrc = nullptr, bdtri = nullptr;
  F2 pdtr = nullptr, pdtrc = nullptr, pdtri = nullptr, pdtrik = nullptr;
  // small helpers
  F1 expm1 = nullptr, log1p = nullptr;
  F2 xlogy = nullptr, xlog1py = nullptr;
};

// One table per shared object; every extension module fills its own on first
// use.
extern Table table;
// Set (release) once `table` is filled; it is never changed afterwards.
extern std::atomic<bool> table_ready;
// Fills the table, from any thread, holding the GIL or not; throws when it
// cannot. The binding layer installs it.
using TableLoader = void (*)();
void set_table_loader(TableLoader loader);
void load_table();

// The filled table. The first call on a thread that holds a lock another
// thread may wait for while holding the GIL must not be the one that loads:
// call load_table() before taking such a lock.
inline const Table& filled() {
  if (!table_ready.load(std::memory_order_acquire)) load_table();
  return table;
}

inline double ndtr(double x) { return filled().ndtr(x, 0); }
inline double ndtri(double p) { return filled().ndtri(p, 0); }
inline double log_ndtr(double x) { return filled().log_ndtr(x, 0); }
inline double gamma(double x) { return filled().gamma(x, 0); }
inline double gammaln(double x) { return filled().gammaln(x, 0); }
inline double digamma(double x) { return filled().psi(x, 0); }
inline double loggamma(double x) { return filled().loggamma(x, 0); }
inline double gammainc(double a, double x) { return filled().gammainc(a, x, 0); }
inline double gammaincc(double a, double x) { return filled().gammaincc(a, x, 0); }
inline double gammaincinv(double a, double p) { return filled().gammaincinv(a, p, 0); }
inline double gammainccinv(double a, double q) { return filled().gammainccinv(a, q, 0); }
inline double expit(double x) { return filled().expit(x, 0); }
inline double logit(double p) { return filled().logit(p, 0); }
inline double log_expit(double x) { return filled().log_expit(x, 0); }
inline double erf(double x) { return filled().erf(x, 0); }
inline double erfc(double x) { return filled().erfc(x, 0); }
inline double erfinv(double x) { return filled().erfinv(x, 0); }
inline double erfcinv(double x) { return filled().erfcinv(x, 0); }
inline double beta(double a, double b) { return filled().beta(a, b, 0); }
inline double betaln(double a, double b) { return filled().betaln(a, b, 0); }
inline double binom(double n, double k) { return filled().binom(n, k, 0); }
inline double betainc(double a, double b, double x) { return filled().betainc(a, b, x, 0); }
inline double betaincc(double a, double b, double x) { return filled().betaincc(a, b, x, 0); }
inline double betaincinv(double a, double b, double y) { return filled().betaincinv(a, b, y, 0); }
inline double betainccinv(double a, double b, double y) { return filled().betainccinv(a, b, y, 0); }
inline double chdtr(double v, double x) { return filled().chdtr(v, x, 0); }
inline double chdtrc(double v, double x) { return filled().chdtrc(v, x, 0); }
inline double chdtri(double v, double p) { return filled().chdtri(v, p, 0); }
inline double fdtr(double a, double b, double x) { return filled().fdtr(a, b, x, 0); }
inline double fdtrc(double a, double b, double x) { return filled().fdtrc(a, b, x, 0); }
inline double fdtri(double a, double b, double p) { return filled().fdtri(a, b, p, 0); }
inline double stdtr(double df, double t) { return filled().stdtr(df, t, 0); }
inline double stdtrit(double df, double p) { return filled().stdtrit(df, p, 0); }
inline double bdtr(double k, double n, double p) { return filled().bdtr(k, n, p, 0); }
inline double bdtrc(double k, double n, double p) { return filled().bdtrc(k, n, p, 0); }
inline double bdtri(double k, double n, double y) { return filled().bdtri(k, n, y, 0); }
inline double pdtr(double k, double m) { return filled().pdtr(k, m, 0); }
inline double pdtrc(double k, double m) { return filled().pdtrc(k, m, 0); }
inline double pdtri(double k, double y) { return filled().pdtri(k, y, 0); }
inline double pdtrik(double p, double m) { return filled().pdtrik(p, m, 0); }
inline double expm1(double x) { return filled().expm1(x, 0); }
inline double log1p(double x) { return filled().log1p(x, 0); }
inline double xlogy(double x, double y) { return filled().xlogy(x, y, 0); }
inline double xlog1py(double x, double y) { return filled().xlog1py(x, y, 0); }

}  // namespace qcore::sf

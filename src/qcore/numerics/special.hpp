// scipy's compiled special functions, reached through the C capsules of
// scipy.special.cython_special. The binding layer fills the table once when a
// module is imported (bind/special.cpp); the algorithms call the inline
// wrappers below, so the digits are scipy's own.
#pragma once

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

// One table per shared object; every extension module fills its own at import.
extern Table table;

inline double ndtr(double x) { return table.ndtr(x, 0); }
inline double ndtri(double p) { return table.ndtri(p, 0); }
inline double log_ndtr(double x) { return table.log_ndtr(x, 0); }
inline double gamma(double x) { return table.gamma(x, 0); }
inline double gammaln(double x) { return table.gammaln(x, 0); }
inline double digamma(double x) { return table.psi(x, 0); }
inline double loggamma(double x) { return table.loggamma(x, 0); }
inline double gammainc(double a, double x) { return table.gammainc(a, x, 0); }
inline double gammaincc(double a, double x) { return table.gammaincc(a, x, 0); }
inline double gammaincinv(double a, double p) { return table.gammaincinv(a, p, 0); }
inline double gammainccinv(double a, double q) { return table.gammainccinv(a, q, 0); }
inline double expit(double x) { return table.expit(x, 0); }
inline double logit(double p) { return table.logit(p, 0); }
inline double log_expit(double x) { return table.log_expit(x, 0); }
inline double erf(double x) { return table.erf(x, 0); }
inline double erfc(double x) { return table.erfc(x, 0); }
inline double erfinv(double x) { return table.erfinv(x, 0); }
inline double erfcinv(double x) { return table.erfcinv(x, 0); }
inline double beta(double a, double b) { return table.beta(a, b, 0); }
inline double betaln(double a, double b) { return table.betaln(a, b, 0); }
inline double binom(double n, double k) { return table.binom(n, k, 0); }
inline double betainc(double a, double b, double x) { return table.betainc(a, b, x, 0); }
inline double betaincc(double a, double b, double x) { return table.betaincc(a, b, x, 0); }
inline double betaincinv(double a, double b, double y) { return table.betaincinv(a, b, y, 0); }
inline double betainccinv(double a, double b, double y) { return table.betainccinv(a, b, y, 0); }
inline double chdtr(double v, double x) { return table.chdtr(v, x, 0); }
inline double chdtrc(double v, double x) { return table.chdtrc(v, x, 0); }
inline double chdtri(double v, double p) { return table.chdtri(v, p, 0); }
inline double fdtr(double a, double b, double x) { return table.fdtr(a, b, x, 0); }
inline double fdtrc(double a, double b, double x) { return table.fdtrc(a, b, x, 0); }
inline double fdtri(double a, double b, double p) { return table.fdtri(a, b, p, 0); }
inline double stdtr(double df, double t) { return table.stdtr(df, t, 0); }
inline double stdtrit(double df, double p) { return table.stdtrit(df, p, 0); }
inline double bdtr(double k, double n, double p) { return table.bdtr(k, n, p, 0); }
inline double bdtrc(double k, double n, double p) { return table.bdtrc(k, n, p, 0); }
inline double bdtri(double k, double n, double y) { return table.bdtri(k, n, y, 0); }
inline double pdtr(double k, double m) { return table.pdtr(k, m, 0); }
inline double pdtrc(double k, double m) { return table.pdtrc(k, m, 0); }
inline double pdtri(double k, double y) { return table.pdtri(k, y, 0); }
inline double pdtrik(double p, double m) { return table.pdtrik(p, m, 0); }
inline double expm1(double x) { return table.expm1(x, 0); }
inline double log1p(double x) { return table.log1p(x, 0); }
inline double xlogy(double x, double y) { return table.xlogy(x, y, 0); }
inline double xlog1py(double x, double y) { return table.xlog1py(x, y, 0); }

}  // namespace qcore::sf

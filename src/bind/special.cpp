// Fills qcore's special-function table from scipy.special.cython_special on
// the first call of a special function (importing scipy.special costs more
// than importing numpy, and many calls never need it). Each function is found
// by name among the capsules (fused variants carry a "__pyx_fuse_N" prefix)
// and accepted only with the exact double signature the table expects, so a
// scipy that renames or retypes one fails that first call with an ImportError
// naming it.
#include <string>

#include "bind/bind.hpp"
#include "qcore/numerics/special.hpp"

namespace qb {

namespace {
const char* kSig1 = "double (double, int __pyx_skip_dispatch)";
const char* kSig2 = "double (double, double, int __pyx_skip_dispatch)";
const char* kSig3 = "double (double, double, double, int __pyx_skip_dispatch)";

void* find(nb::handle capi, const char* name, const char* sig) {
  std::string candidates[] = {name, std::string("__pyx_fuse_0") + name, std::string("__pyx_fuse_1") + name,
                              std::string("__pyx_fuse_2") + name};
  for (const auto& c : candidates) {
    PyObject* cap = PyDict_GetItemString(capi.ptr(), c.c_str());
    if (!cap || !PyCapsule_CheckExact(cap)) continue;
    const char* capname = PyCapsule_GetName(cap);
    if (!capname || std::string(capname) != sig) continue;
    void* p = PyCapsule_GetPointer(cap, capname);
    if (p) return p;
    PyErr_Clear();
  }
  std::string msg = std::string("quorvel needs scipy's compiled special function '") + name +
                    "' with signature '" + sig +
                    "' from scipy.special.cython_special, and this scipy does not offer it; "
                    "install a scipy in the range quorvel declares (>=1.14,<1.19)";
  throw nb::import_error(msg.c_str());
}
}  // namespace

namespace {
// The loader qcore calls from any thread, with or without the GIL. No C++
// lock is held while scipy is imported (the import may let other threads
// run, and they may load too); the filled table is copied into place under
// the GIL with no Python call between the check and the copy, so the first
// thread to finish installs it and the others leave it alone.
void fill_special_table() {
  nb::gil_scoped_acquire gil;
  if (qcore::sf::table_ready.load(std::memory_order_acquire)) return;
  nb::object capi = nb::module_::import_("scipy.special.cython_special").attr("__pyx_capi__");
  qcore::sf::Table t;
#define F1(f, n) t.f = reinterpret_cast<qcore::sf::F1>(find(capi, n, kSig1))
#define F2(f, n) t.f = reinterpret_cast<qcore::sf::F2>(find(capi, n, kSig2))
#define F3(f, n) t.f = reinterpret_cast<qcore::sf::F3>(find(capi, n, kSig3))
  F1(ndtr, "ndtr"); F1(ndtri, "ndtri"); F1(log_ndtr, "log_ndtr");
  F1(gamma, "gamma"); F1(gammaln, "gammaln"); F1(psi, "psi"); F1(loggamma, "loggamma");
  F2(gammainc, "gammainc"); F2(gammaincc, "gammaincc");
  F2(gammaincinv, "gammaincinv"); F2(gammainccinv, "gammainccinv");
  F1(expit, "expit"); F1(logit, "logit"); F1(log_expit, "log_expit");
  F1(erf, "erf"); F1(erfc, "erfc"); F1(erfinv, "erfinv"); F1(erfcinv, "erfcinv");
  F2(beta, "beta"); F2(betaln, "betaln"); F2(binom, "binom");
  F3(betainc, "betainc"); F3(betaincc, "betaincc"); F3(betaincinv, "betaincinv"); F3(betainccinv, "betainccinv");
  F2(chdtr, "chdtr"); F2(chdtrc, "chdtrc"); F2(chdtri, "chdtri");
  F3(fdtr, "fdtr"); F3(fdtrc, "fdtrc"); F3(fdtri, "fdtri");
  F2(stdtr, "stdtr"); F2(stdtrit, "stdtrit");
  F3(bdtr, "bdtr"); F3(bdtrc, "bdtrc"); F3(bdtri, "bdtri");
  F2(pdtr, "pdtr"); F2(pdtrc, "pdtrc"); F2(pdtri, "pdtri"); F2(pdtrik, "pdtrik");
  F1(expm1, "expm1"); F1(log1p, "log1p");
  F2(xlogy, "xlogy"); F2(xlog1py, "xlog1py");
#undef F1
#undef F2
#undef F3
  if (qcore::sf::table_ready.load(std::memory_order_acquire)) return;
  qcore::sf::table = t;
  qcore::sf::table_ready.store(true, std::memory_order_release);
}
}  // namespace

void load_special_table() { qcore::sf::set_table_loader(&fill_special_table); }

}  // namespace qb

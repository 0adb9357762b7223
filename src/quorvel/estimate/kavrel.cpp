// quorvel.estimate.kavrel: reliability test planning. The module's parts
// are bound in kavrel_*.cpp; the algorithms live in qcore/kavrel. Importing
// the module imports nothing heavy: scipy's functions are looked up on
// first use.
#include "qcore/kavrel/demo.hpp"
#include "quorvel/estimate/kavrel_bind.hpp"
#include "quorvel/estimate/kavrel_docs.hpp"

NB_MODULE(kavrel, m) {
  namespace qk = qcore::kavrel;
  qb::init_module(m);
  m.attr("_CONF_LO") = qk::kConfLo;
  m.attr("_CONF_HI") = qk::kConfHi;
  m.attr("_ROUND") = qk::kRound;
  m.attr("_N_ABSURD") = qk::kNAbsurd;
  kavrel_bind::register_demo(m);
  kavrel_bind::register_sequential(m);
  kavrel_bind::register_estimation(m);
}

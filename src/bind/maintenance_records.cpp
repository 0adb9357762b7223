/*
 * Ties two maintenance result structs and a pair of number lists to their Python forms. Each
 * record function hands out one shared description that pairs Python field names with C++ struct
 * members, built on the first call and reused by later ones. The pair conversion runs both ways:
 * out as a tuple of two lists, in from a sequence of exactly two items, each read as real numbers.
 */
#include "bind/maintenance_records.hpp"

namespace qb {
using qcore::life::AgeReplacement;
using qcore::life::PMCostRow;

nb::object Convert<CurvePair>::to(const CurvePair& c) { return nb::make_tuple(to_pylist(c.first), to_pylist(c.second)); }

// Reads the pair in three steps: get the items, check that there are two, convert each. Only the
// count is checked here; the two lists' lengths are not compared, so a caller that needs one value
// per time must check that itself.
CurvePair Convert<CurvePair>::from(nb::handle h, const char* field) {
  // The size and item macros below do no type check, so this must yield a list or tuple. The local
  // also holds the reference that keeps the items alive, because the item array is only borrowed.
  nb::object seq = stable_items(h, "curve must be a pair of sequences of real numbers");
  // The count must be checked before it[0] and it[1] are read, since indexing the raw array has no
  // bounds check. Sequences of one or three items are both refused, with the field named in the
  // message.
  if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2)
    throw qcore::TypeError(std::string(field) + " must be a pair of sequences of real numbers");
  PyObject** it = PySequence_Fast_ITEMS(seq.ptr());
  // Braced initialisation evaluates left to right, so the first list is converted before the
  // second. Both get the same field name, so an error that quotes it does not tell which half was
  // at fault.
  return {to_reals(it[0], field), to_reals(it[1], field)};
}

Record<PMCostRow>& pm_cost_row_record() {
  // The function-local static is initialised once, even if threads race to the first call, and
  // callers share it by reference. Each string is the name paired with the member pointer beside
  // it; two members of the same type could be swapped without a compile error, so keep name and
  // pointer in step.
  static Record<PMCostRow> rec("PMCostRow", {
                                                member("interval", &PMCostRow::interval),
                                                member("reliability", &PMCostRow::reliability),
                                                member("renewals", &PMCostRow::renewals),
                                                member("services", &PMCostRow::services),
                                                member("replace_cost", &PMCostRow::replace_cost),
                                                member("expected_failures", &PMCostRow::expected_failures),
                                                member("breakdown_cost", &PMCostRow::breakdown_cost),
                                                member("total_cost", &PMCostRow::total_cost),
                                            });
  return rec;
}

Record<AgeReplacement>& age_replacement_record() {
  // Built once on first use, like the record above. A member added to the struct does not appear
  // in this list by itself; it needs its own line here.
  static Record<AgeReplacement> rec("AgeReplacement", {
                                                          member("t_star", &AgeReplacement::t_star),
                                                          member("c_star", &AgeReplacement::c_star),
                                                          member("baseline", &AgeReplacement::baseline),
                                                          member("saving_frac", &AgeReplacement::saving_frac),
                                                          member("f_at_t", &AgeReplacement::f_at_t),
                                                          member("curve", &AgeReplacement::curve),
                                                          member("cp", &AgeReplacement::cp),
                                                          member("cf", &AgeReplacement::cf),
                                                      });
  return rec;
}

}  // namespace qb

// quorvel.core.oxbrin is bound from two files: the gates, the unit compile and
// the simulation routes (oxbrin.cpp), and the result record with its
// statistics, identity rows and plan rows (oxbrin_result.cpp).
#pragma once
#include <vector>

#include "bind/bind.hpp"
#include "qcore/simulation/ram.hpp"

namespace oxbrin_bind {
namespace nb = nanobind;

// A compiled unit as the simulation holds it.
struct Unit {
  std::string tag;
  nb::object node, members, model, name, record;
  std::uint64_t uid = 0;
};

// The run's validated arguments that the result assembly reads.
struct RunArgs {
  nb::object root, seed_obj, crews, pm, costs, unit_groups;  // mappings: dict or None
  nb::object master;  // the master seed (int)
  nb::object n_obj;   // the replications as given
  double T = 0.0, ci = 0.95;
  long long n_reps = 0;
  nb::dict repair_specs;  // stable id -> the caller's spec
  nb::dict rep_models;    // stable id -> repair law
};

// ValueError with the catalogue text of key filled positionally.
[[noreturn]] void refuse_text(const char* key, std::initializer_list<nb::handle> fields = {});

void register_result(nb::module_& m);
// The record of an event-loop run (fast = false) or a fast-path run.
nb::object assemble(const RunArgs& a, const std::vector<Unit>& units, qcore::sim::Arrays&& arr, bool fast);
}  // namespace oxbrin_bind

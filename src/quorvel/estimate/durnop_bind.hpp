// The durnop module is bound from several files, one per area of routines;
// the module's init calls each in turn.
#pragma once
#include <nanobind/nanobind.h>

namespace durnop_bind {
// Data preparation, plotting positions, probability-plot regression, plot
// correlation, and grouped inspection rows.
void register_data(nanobind::module_& m);
// Renewal function, maintenance cost table and age replacement.
void register_maintenance(nanobind::module_& m);
}  // namespace durnop_bind

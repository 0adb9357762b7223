// The renewal transient of an alternating renewal process (Weibull up time,
// then a repair) on a lattice of n cells of width h over [0, T]: the cell
// masses of the up and repair times, the forward recursion of the renewal
// equation for the expected completions per cell, and A(t) and m(t) at
// report times from those completions.
#pragma once
#include <cstddef>
#include <vector>

#include "qcore/quillet/laws.hpp"

namespace qcore::quillet {

// The widest cell of a coarse lattice that resolves the cycle. For each of
// the Weibull up time (mean life mttf) and the repair law: twice its standard
// deviation, at most where the bulk of its mass lies, its mean (half its mean
// for the exponential repair law, whose density is greatest at 0), or for the
// lognormal law its median (a cell no wider than the bulk of the law's mass,
// so that halving it halves the lattice's error, as the extrapolation
// assumes: a lognormal repair of sigma_log 2 has most of its mass below a
// quarter of its mean, and lattices of cells of a quarter and a half of its
// mean, extrapolated, read 1 - A 3.4 % low while their correction passed);
// and at least `frac` of its mean, since for a law narrower than a cell (the
// fixed law, or the part of a lognormal law below its median) the
// extrapolated error is at most one coarse cell of its time for that share
// of the mean. The smaller of the two laws' cells.
double resolving_cell(double beta, double mttf, RepairLaw law, double mean, double sigma_log, double frac);

// Up-time masses p_i = F(e_{i+1}) - F(e_i) with F = -expm1(-(e/eta)^beta)
// (1 - R_up kept to its relative digits near 0) at the edges e_k = k h
// (k = 0..n), and the up tail R_up(n h).
void up_masses(double beta, double eta, double h, std::size_t n, std::vector<double>& p, double& tail);

// The cell that holds a fixed repair time: min(max(r - 1, 0), n - 1) with r
// the mean over h rounded half to even (the last cell where the quotient
// passes the floats). ValueError (Python's int() text) for a quotient that
// is NaN.
std::size_t fixed_cell(double mean, double h, std::size_t n);

// Where a fixed repair that ends past the lattice is placed: in its last cell
// (the cycle masses as published), or in the repair tail, beyond every cell.
enum class PastLattice { last_cell, tail };

// Repair masses: differences of G at the edges and the tail 1 - G(n h); for
// the fixed law all mass in fixed_cell() and a tail of 0, or with
// PastLattice::tail, a repair whose mean / h rounds past n all in the tail.
void repair_masses(RepairLaw law, double mean, double sigma_log, double h, std::size_t n, std::vector<double>& q,
                   double& tail, PastLattice past = PastLattice::last_cell);

// The renewal masses: M_j = g_j + sum_{i<j} M_i g_{j-1-i}, j = 0..n-1. Runs in
// blocks of rows over the widest vectors the processor has, with the same
// operations and order of additions on every path (so the same digits on
// every x86-64 processor); polls for Ctrl-C between blocks.
void renewal_solve(const double* g, std::size_t n, double* M);
// The same by one named code path ("sse2", "avx2", "avx512f"); false where the
// processor lacks it. For tests that compare the paths.
bool renewal_solve_variant(const char* name, const double* g, std::size_t n, double* M);

// A(t) and m(t) of one lattice level at the report times t[0..nt): the values
// at the edge k = floor(t/h + 1e-9) when t lies within 1e-9 cell widths of it,
// else interpolated linearly between edges k and k + 1. At edge k:
// A = R_up(k h) + sum_{i < min(k, n)} M_i R_up(k h - c_i) with centres
// c_i = (i + 1/2) h, and m = M_c / h with c = min(max(k - 1, 0), n - 1).
// ValueError / OverflowError (Python's int() texts) for a time that is NaN or
// infinite.
void renewal_on_grid(double beta, double eta, const double* M, std::size_t n, double h, const double* t,
                     std::size_t nt, double* A, double* m);

}  // namespace qcore::quillet

/*
 * Simulates replications of a system of units over a horizon T and fills one Arrays with figures
 * per replication, per unit and per grid point. event_loop plays a calendar of failures, repairs
 * and renewals, logs each change of a unit's state and then replays the log through
 * Model::system_up. fast_path needs nothing but first lives and looks directly for the moment the
 * system goes down. Both start from Arrays::allocate and seed by replication and unit id, so the
 * order in which a unit consumes its numbers is part of the result. expected_events runs no
 * simulation and works from means alone.
 */
#include "qcore/simulation/ram.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <queue>
#include <tuple>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/simulation/streams.hpp"

namespace qcore::sim {

// assign both sizes and clears, so the routes can add to cells without setting them first. Unit j
// of replication r sits at r * units + j: with 3 units, unit 1 of replication 2 is cell 7. path0
// is not touched here; the routes append to it.
void Arrays::allocate(long long n, int units, double T) {
  n_reps = n;
  n_u = units;
  grid = npy::linspace(0.0, T, kGridPoints);
  up_at_grid.assign(kGridPoints, 0.0);
  survived.assign(static_cast<std::size_t>(n), 0);
  avail.assign(static_cast<std::size_t>(n), 0.0);
  sys_fails.assign(static_cast<std::size_t>(n), 0.0);
  downtime.assign(static_cast<std::size_t>(n), 0.0);
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(units);
  for (auto* a : {&unit_fail, &unit_pm, &attr_down, &unit_down, &first_ttfs}) a->assign(cells, 0.0);
}

namespace {

// (time, stable id, kind rank, unit index): the calendar's order.
using Event = std::tuple<double, std::uint64_t, int, int>;
constexpr int kRepair = 0, kFailure = 1, kRenewal = 2;

struct LogEntry {
  double t;
  int j;
  bool up;
};

}  // namespace

double expected_events(const Setup& s, const std::vector<UnitMeans>& means) {
  const std::size_t n_u = s.uids.size();
  const double T = s.T;
  std::size_t n_rep = 0;
  double all_repairs = 0.0;
  for (std::size_t j = 0; j < n_u; ++j)
    if (s.repairable[j] && !s.tessar[j]) {
      ++n_rep;
      all_repairs += means[j].repair;  // NaN when one is unknown
    }
  // With crews at 0 every unit has its own and no repair waits. When repairs can wait, the cycle
  // below is charged the mean repair times of all counted units, which lengthens it and keeps the
  // count low.
  const bool queued = s.crews > 0 && static_cast<std::size_t>(s.crews) < n_rep;
  double per_rep = 0.0;
  for (std::size_t j = 0; j < n_u; ++j) {
    if (s.tessar[j]) continue;
    const double a = s.pm[j];
    const UnitMeans& u = means[j];
    double events = 0.0;
    if (s.repairable[j]) {
      const double up = std::isnan(a) ? u.life : std::isnan(u.life) ? a : std::min(u.life, a);
      // Only a failure before the maintenance age brings a repair; lives
      // are drawn with the target clamped at 1 - 1e-12.
      const double fail = std::isnan(a) || std::isnan(u.r_pm) ? 1.0 : std::min(1.0, 1.0 - u.r_pm + 1e-12);
      const double cycle = up + fail * (queued ? all_repairs : u.repair);
      // A NaN cycle fails the test and leaves the count at 0. With T = 100, mean life 40, mean
      // repair 10, no queue and no maintenance, the cycle is 50 and the count 1.
      if (cycle >= 0.0) events = cycle > 0.0 ? T / cycle - 1.0 : std::numeric_limits<double>::infinity();
    } else if (!std::isnan(a)) {
      // Renewals i = 1, 2, ... fall at i a < T, each after lives >= a only;
      // lives are drawn with the target clamped at 1 - 1e-12.
      const double k = std::ceil(T / a) - 1.0;
      // An unknown reliability stays NaN here, since std::max returns its first argument when the
      // comparison fails; neither branch below is then taken and the unit counts nothing.
      const double r = std::max(u.r_pm - 1e-12, 0.0);
      if (r >= 1.0 - 1e-15)
        events = k;
      else if (r >= 0.0)
        events = r * -std::expm1(k * std::log1p(-r)) / (1.0 - r);
    }
    // Also drops the negative counts that arise when a cycle is longer than T.
    if (events > 0.0) per_rep += events;
  }
  return per_rep * static_cast<double>(s.n_reps);
}

Arrays event_loop(const Setup& s, Model& m) {
  const int n_u = static_cast<int>(s.uids.size());
  const double T = s.T;
  Arrays out;
  out.allocate(s.n_reps, n_u, T);
  const auto& grid = out.grid;
  InterruptCheck check;
  long long events_left = s.max_events;

  const StreamSeeder seeder(s.master);
  std::vector<Pcg64> rngs(static_cast<std::size_t>(n_u));
  std::vector<double> v_age(n_u), pend_x(n_u), down_since(n_u);
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> heap;
  std::deque<std::pair<int, double>> queue;
  std::vector<LogEntry> events;
  std::vector<char> states(static_cast<std::size_t>(n_u));

  for (long long r = 0; r < s.n_reps; ++r) {
    const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(n_u);
    for (int j = 0; j < n_u; ++j) {
      check.poll();
      rngs[j] = seeder(static_cast<std::uint64_t>(r), s.uids[j]);
      v_age[j] = 0.0;
      pend_x[j] = 0.0;
      down_since[j] = -1.0;
    }
    heap = {};
    queue.clear();
    events.clear();
    // With one crew per unit the queue stays empty, because a unit has at most one repair open at
    // a time.
    long long crew_free = s.crews > 0 ? s.crews : n_u;

    // Leaves an up unit with at most one pending event, or none when it would fall at T or later.
    // With T = 1000 and maintenance age 500, a life of 620 drawn at 0 books a renewal at 500; a
    // life of 300 drawn there books a failure at 800.
    auto schedule_up = [&](int j, double t_now, bool record_first) {
      double x = m.life(j, s.tessar[j] ? v_age[j] : 0.0, rngs[j].next_double());
      pend_x[j] = x;
      if (record_first) out.first_ttfs[row + j] = x;
      const double a = s.pm[j];
      if (!std::isnan(a) && x >= a) {
        if (t_now + a < T) heap.emplace(t_now + a, s.uids[j], kRenewal, j);
      } else if (t_now + x < T) {
        heap.emplace(t_now + x, s.uids[j], kFailure, j);
      }
    };

    for (int j = 0; j < n_u; ++j) schedule_up(j, 0.0, true);

    while (!heap.empty()) {
      check.poll();
      // The budget is shared by all replications: with max_events = 2 the third event popped
      // throws.
      if (--events_left < 0) throw TooManyEvents{};
      auto [te, uid, krank, j] = heap.top();
      heap.pop();
      if (krank == kFailure) {
        out.unit_fail[row + j] += 1.0;
        if (s.tessar[j]) v_age[j] = m.advance(j, v_age[j], pend_x[j]);
        down_since[j] = te;
        events.push_back({te, j, false});
        if (!s.repairable[j]) {
          // A unit without repair stays down to the end, so its whole downtime is booked now and
          // the closing pass skips it.
          out.unit_down[row + j] += T - te;
          continue;
        }
        // The repair time is drawn at the failure even if the unit must wait, so the unit's draws
        // keep the same order whatever the number of crews.
        double d = m.repair(j, rngs[j].next_double());
        if (crew_free > 0) {
          --crew_free;
          // A repair that would end at T or later gets no event, and its crew rightly stays taken
          // for the rest of the replication.
          if (te + d < T) heap.emplace(te + d, uid, kRepair, j);
        } else {
          queue.emplace_back(j, d);
        }
      } else if (krank == kRenewal) {
        out.unit_pm[row + j] += 1.0;
        if (s.tessar[j]) v_age[j] = 0.0;
        schedule_up(j, te, false);
      } else {
        out.unit_down[row + j] += te - down_since[j];
        down_since[j] = -1.0;
        events.push_back({te, j, true});
        schedule_up(j, te, false);
        if (!queue.empty()) {
          // The crew passes straight to the unit that has waited longest, so crew_free does not
          // change; the repair starts now, at te, with the time drawn earlier.
          auto [j2, d2] = queue.front();
          queue.pop_front();
          if (te + d2 < T) heap.emplace(te + d2, s.uids[j2], kRepair, j2);
        } else {
          ++crew_free;
        }
      }
    }
    // Closes the downtime of units still under repair or waiting at T.
    for (int j = 0; j < n_u; ++j)
      if (s.repairable[j] && down_since[j] >= 0.0) out.unit_down[row + j] += T - down_since[j];

    // replay of the system timeline
    std::stable_sort(events.begin(), events.end(), [](const LogEntry& a, const LogEntry& b) { return a.t < b.t; });
    std::fill(states.begin(), states.end(), 1);
    bool sys_up = m.system_up(states);
    if (r == 0) out.path0.emplace_back(0.0, sys_up);
    double seg_start = 0.0, up_time = 0.0, t_prev = 0.0;
    // a system that is down with every unit up has failed at 0
    long long n_down = sys_up ? 0 : 1;
    int gi = 0;
    const std::size_t n_log = events.size();
    // One extra pass with t = T closes the last interval before the loop breaks.
    for (std::size_t e = 0; e <= n_log; ++e) {
      check.poll();
      const double t = e < n_log ? events[e].t : T;
      // The strict test leaves a grid point equal to t for later, so it sees the state after all
      // events at that time.
      while (gi < kGridPoints && grid[gi] < t) {
        out.up_at_grid[gi] += sys_up ? 1.0 : 0.0;
        ++gi;
      }
      // While the system is down, every unit that is down is charged the full interval, so the
      // charges of several units can add up to more than the system's downtime.
      if (!sys_up)
        for (int k = 0; k < n_u; ++k)
          if (!states[k]) out.attr_down[row + k] += t - t_prev;
      t_prev = t;
      if (e == n_log) break;
      states[events[e].j] = events[e].up ? 1 : 0;
      bool now = m.system_up(states);
      if (sys_up && !now) {
        up_time += t - seg_start;
        ++n_down;
      } else if (!sys_up && now) {
        seg_start = t;
      }
      if (now != sys_up) {
        if (r == 0) out.path0.emplace_back(t, now);
        sys_up = now;
      }
    }
    if (sys_up) up_time += T - seg_start;
    // Grid points not before T take the final state.
    for (; gi < kGridPoints; ++gi) out.up_at_grid[gi] += sys_up ? 1.0 : 0.0;
    out.avail[r] = up_time / T;
    out.downtime[r] = T - up_time;
    out.sys_fails[r] = static_cast<double>(n_down);
    out.survived[r] = n_down == 0;
  }
  return out;
}

// Takes the system's first time down as final, and fills unit figures from the first lives, which
// are the same draws event_loop makes first.
Arrays fast_path(const Setup& s, Model& m) {
  const int n_u = static_cast<int>(s.uids.size());
  const double T = s.T;
  const long long N = s.n_reps;
  Arrays out;
  out.allocate(N, n_u, T);
  InterruptCheck check;
  const StreamSeeder seeder(s.master);
  constexpr long long kBlock = 256;
  double first[kBlock];
  for (int j = 0; j < n_u; ++j)
    for (long long r0 = 0; r0 < N; r0 += kBlock) {
      const long long count = std::min(kBlock, N - r0);
      seeder.first_doubles(static_cast<std::uint64_t>(r0), static_cast<std::size_t>(count), s.uids[j], first);
      for (long long r = r0; r < r0 + count; ++r) {
        check.poll();
        out.first_ttfs[static_cast<std::size_t>(r) * n_u + j] = m.life(j, 0.0, first[r - r0]);
      }
    }
  std::vector<char> states(static_cast<std::size_t>(n_u), 1);
  const bool up0 = m.system_up(states);
  out.path0.emplace_back(0.0, up0);
  const double inf = std::numeric_limits<double>::infinity();
  const bool by_life = m.has_system_life();
  std::vector<double> t_sys(static_cast<std::size_t>(N), inf);
  std::vector<int> order(static_cast<std::size_t>(n_u));
  for (long long r = 0; r < N; ++r) {
    check.poll();
    const double* life = &out.first_ttfs[static_cast<std::size_t>(r) * n_u];
    if (!up0) {
      t_sys[r] = 0.0;
    } else if (by_life) {
      const double down = m.system_life(life);
      // t_sys stays infinite unless the system goes down before T; survived and the grid counts
      // rely on this.
      if (down < T) t_sys[r] = down;
    } else {
      // the units in order of their lives, ties in unit order (a stable
      // insertion sort: the lists are short)
      for (int j = 0; j < n_u; ++j) {
        int k = j;
        while (k > 0 && life[order[k - 1]] > life[j]) {
          order[k] = order[k - 1];
          --k;
        }
        order[k] = j;
      }
      std::fill(states.begin(), states.end(), 1);
      // Kills units one at a time until the system goes down. Lives are in ascending order, so the
      // first at or past T ends the search.
      for (int j : order) {
        if (life[j] >= T) break;
        states[j] = 0;
        if (!m.system_up(states)) {
          t_sys[r] = life[j];
          break;
        }
      }
    }
    const std::size_t row = static_cast<std::size_t>(r) * n_u;
    const double up = std::min(t_sys[r], T);
    out.avail[r] = up / T;
    out.downtime[r] = T - up;
    out.survived[r] = std::isinf(t_sys[r]);
    out.sys_fails[r] = out.survived[r] ? 0.0 : 1.0;
    for (int j = 0; j < n_u; ++j) {
      if (!(life[j] < T)) continue;
      out.unit_fail[row + j] = 1.0;
      out.unit_down[row + j] = T - life[j];
      // Charged from the later of the unit's death and the system's: with T = 100, a death at 30
      // and the system down at 60, the unit gets 40. An infinite t_sys gives 0.
      out.attr_down[row + j] = std::max(0.0, T - std::max(life[j], t_sys[r]));
    }
  }
  if (!up0) {
    // no unit event changes a system that is down from the start
  } else if (!std::isinf(t_sys[0])) {
    out.path0.emplace_back(t_sys[0], false);
  }
  for (int g = 0; g < kGridPoints; ++g) {
    long long c = 0;
    // The strict comparison counts a system that goes down exactly at a grid point as down there,
    // as the replay in event_loop does.
    for (long long r = 0; r < N; ++r) c += t_sys[r] > out.grid[g];
    out.up_at_grid[g] = static_cast<double>(c);
  }
  return out;
}

}  // namespace qcore::sim

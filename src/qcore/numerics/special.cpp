/*
 * Runs the installed loader on request and throws if there is none; load_table leaves filling
 * table and setting table_ready to that loader.
 */
#include "qcore/numerics/special.hpp"

#include "qcore/errors.hpp"

namespace qcore::sf {

Table table;
std::atomic<bool> table_ready{false};

namespace {
std::atomic<TableLoader> loader{nullptr};
}  // namespace

void set_table_loader(TableLoader l) { loader.store(l, std::memory_order_release); }

void load_table() {
  TableLoader l = loader.load(std::memory_order_acquire);
  if (!l) throw RuntimeError("scipy's special functions are not available: no binding layer installed them");
  l();
}

}  // namespace qcore::sf

#include "qcore/numerics/special.hpp"

namespace qcore::sf {
Table table;
}

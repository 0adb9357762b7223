// What reading an old binary workbook (.xls, BIFF2 to BIFF8) will cost, from
// its own records and before any reader touches it. The reader builds every
// worksheet of the workbook as a dense grid: each value cell widens the grid
// of its sheet to its row and column. A DIMENSION record in the middle of a
// sheet resets the reader's count of rows and columns, after which it may
// append further rows below the grid it has; each stretch between DIMENSION
// records is therefore counted as a grid of its own (an upper bound). This
// module walks the records the way that reader does (the globals, then each
// worksheet from the position its BOUNDSHEET or SHEETHDR record names, a
// sheet named twice read twice) and adds up the grids, so that a file of a
// few kilobytes whose cells sit at the far corner of many sheets is refused
// before it takes gigabytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qcore::importing {

struct BiffSize {
  // False when the stream is not a workbook the reader accepts (no BOF
  // record, an unknown version, sheet streams that overlap one another).
  bool readable = false;
  // Cells the reader allocates over all worksheets (an upper bound), the
  // number of worksheets, and the largest single grid.
  long long cells = 0;
  long long sheets = 0;
  long long rows = 0, cols = 0;
  // The walk stopped as soon as cells passed the cap it was given.
  bool over_cap = false;
};

// The workbook stream mem, whose globals start at base (the reader's own
// offset: the stream's start inside the compound file, or 0). Stops early
// once cells exceed cap.
BiffSize biff_size(std::string_view mem, std::size_t base, long long cap);

}  // namespace qcore::importing

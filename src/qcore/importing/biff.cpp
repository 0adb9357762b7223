#include "qcore/importing/biff.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "qcore/interrupt.hpp"

namespace qcore::importing {

namespace {

// Record codes, as the reader names them.
constexpr unsigned kEof = 0x000A;
constexpr unsigned kBoundsheet = 0x0085;
constexpr unsigned kSheetHdr = 0x008F;  // BIFF4W only
constexpr unsigned kDimension = 0x0200;
constexpr unsigned kDimension2 = 0x0000;  // BIFF2
constexpr unsigned kMulRk = 0x00BD;
constexpr unsigned kGlobals = 0x0005, kGlobals4W = 0x0100, kWorksheet = 0x0010;

// The reader's grid is never wider or taller than this (it fails on a cell
// beyond), whatever the BIFF version.
constexpr long long kGridRows = 65536, kGridCols = 256;

bool is_bof(unsigned code) { return code == 0x0809 || code == 0x0409 || code == 0x0209 || code == 0x0009; }

std::size_t bof_length(unsigned code) {
  switch (code) {
    case 0x0809: return 8;
    case 0x0009: return 4;
    default: return 6;
  }
}

// The records that put a value into the grid when formatting is not read
// (blank cells are skipped then): BIFF2 INTEGER, NUMBER, LABEL, BOOLERR,
// FORMULA; BIFF3/4 FORMULA; NUMBER, LABEL, BOOLERR, RK, RSTRING, LABELSST and
// MULRK.
bool is_value_cell(unsigned code) {
  switch (code) {
    case 0x0002: case 0x0003: case 0x0004: case 0x0005: case 0x0006:
    case 0x0206: case 0x0406: case 0x0203: case 0x0204: case 0x0205:
    case 0x027E: case 0x00D6: case 0x00FD: case kMulRk:
      return true;
    default:
      return false;
  }
}

struct Record {
  unsigned code = 0;
  std::string_view data;
  std::size_t next = 0;
};

class Walker {
 public:
  Walker(std::string_view mem, long long cap) : mem_(mem), cap_(cap) {}

  BiffSize run(std::size_t base) {
    int version = 0;
    std::size_t pos = base;
    if (!bof(pos, kGlobals, version, pos)) return out_;
    if (version != 80 && version != 70 && version != 50 && version != 45 && version != 40 && version != 30 &&
        version != 21 && version != 20)
      return out_;
    out_.readable = true;
    if (version <= 40) {
      // One worksheet, read from the very start of the stream.
      add_sheet(0);
    } else if (!globals(pos, version, base)) {
      out_.readable = false;
    }
    return out_;
  }

 private:
  std::string_view mem_;
  long long cap_;
  BiffSize out_;
  std::map<std::size_t, long long> sheet_cells_;  // by start position: a sheet named twice is read twice
  std::size_t walked_ = 0;
  InterruptCheck interrupt_;

  unsigned u16(std::string_view d, std::size_t at) const {
    return static_cast<unsigned char>(d[at]) | (static_cast<unsigned>(static_cast<unsigned char>(d[at + 1])) << 8);
  }

  // The record at pos; false at the end of the data (where the reader fails).
  bool record(std::size_t pos, Record& r) {
    interrupt_.poll();
    if (pos > mem_.size() || mem_.size() - pos < 4) return false;
    r.code = u16(mem_, pos);
    const std::size_t length = u16(mem_, pos + 2);
    const std::size_t start = pos + 4;
    r.data = mem_.substr(start, std::min(length, mem_.size() - start));
    r.next = start + length;
    walked_ += 4 + length;
    return true;
  }

  // The reader's BOF check; version and the position after the record.
  bool bof(std::size_t pos, unsigned wanted, int& version, std::size_t& next) {
    Record r;
    if (!record(pos, r) || !is_bof(r.code)) return false;
    const std::size_t length = r.next - pos - 4;
    if (length < 4 || length > 20 || r.data.size() < length) return false;
    std::string data(r.data);
    data.resize(std::max(data.size(), bof_length(r.code)), '\0');
    const unsigned version1 = r.code >> 8, version2 = u16(data, 0), stream = u16(data, 2);
    version = 0;
    if (version1 == 0x08) {
      const unsigned build = u16(data, 4), year = u16(data, 6);
      if (version2 == 0x0600) version = 80;
      else if (version2 == 0x0500) version = (year < 1994 || build == 2412 || build == 3218 || build == 3321) ? 50 : 70;
      else if (version2 == 0x0000 || version2 == 0x0007 || version2 == 0x0200) version = 21;
      else if (version2 == 0x0300) version = 30;
      else if (version2 == 0x0400) version = 40;
    } else if (version1 == 0x04) {
      version = 40;
    } else if (version1 == 0x02) {
      version = 30;
    } else if (version1 == 0x00) {
      version = 21;
    }
    if (version == 40 && stream == kGlobals4W) version = 45;
    const bool globals = stream == kGlobals || (version == 45 && stream == kGlobals4W);
    next = r.next;
    if ((wanted == kGlobals && globals) || stream == wanted) return true;
    return version < 50 && stream == kWorksheet;
  }

  // The workbook globals: worksheets by BOUNDSHEET (BIFF5 on) or SHEETHDR
  // (BIFF4W, read where they stand). False where the reader fails.
  bool globals(std::size_t pos, int version, std::size_t base) {
    std::vector<std::size_t> positions;
    Record r;
    while (true) {
      if (!budget_left() || !record(pos, r)) return false;
      if (r.code == kEof) break;
      if (r.code == kBoundsheet && version != 45) {
        if (r.data.size() < 6) return false;
        const auto offset = static_cast<std::int32_t>(u16(r.data, 0) | (u16(r.data, 2) << 16));
        if (static_cast<unsigned char>(r.data[5]) == 0) {  // a worksheet
          if (offset < 0 || static_cast<std::size_t>(offset) + base >= mem_.size()) return false;
          positions.push_back(static_cast<std::size_t>(offset) + base);
        }
      } else if (r.code == kSheetHdr) {
        if (r.data.size() < 4) return false;
        const auto length = static_cast<std::int32_t>(u16(r.data, 0) | (u16(r.data, 2) << 16));
        add_sheet(r.next);
        if (out_.over_cap) return true;
        const long long after = static_cast<long long>(r.next) + length;
        if (after < 0 || after > static_cast<long long>(mem_.size())) return false;
        pos = static_cast<std::size_t>(after);
        continue;
      }
      pos = r.next;
    }
    for (std::size_t p : positions) {
      add_sheet(p);
      if (out_.over_cap) return true;
      if (!budget_left()) return false;
    }
    return true;
  }

  // Sheets whose records overlap make the walk longer than the stream; a
  // workbook's sheets never do.
  bool budget_left() const { return walked_ <= 2 * mem_.size() + 65536; }

  void add_sheet(std::size_t pos) {
    ++out_.sheets;
    auto it = sheet_cells_.find(pos);
    const long long cells = it != sheet_cells_.end() ? it->second : (sheet_cells_[pos] = walk_sheet(pos));
    out_.cells += cells;
    if (out_.cells > cap_) out_.over_cap = true;
  }

  // The cells the reader allocates for the sheet whose BOF is at pos: one
  // grid per stretch between DIMENSION records.
  long long walk_sheet(std::size_t pos) {
    int version = 0;
    if (!bof(pos, kWorksheet, version, pos)) return 0;
    long long cells = 0, rows = 0, cols = 0;
    auto close_grid = [&] {
      cells += rows * cols;
      if (rows * cols > out_.rows * out_.cols) out_.rows = rows, out_.cols = cols;
      rows = cols = 0;
    };
    Record r;
    while (budget_left() && out_.cells + cells <= cap_ && record(pos, r)) {
      pos = r.next;
      if (r.code == kEof) break;
      if (is_bof(r.code)) {
        // An embedded chart: skipped up to its EOF.
        while (budget_left() && record(pos, r)) {
          pos = r.next;
          if (r.code == kEof) break;
        }
        continue;
      }
      if (r.code == kDimension || (r.code == kDimension2 && !r.data.empty())) {
        close_grid();
        continue;
      }
      if (!is_value_cell(r.code) || r.data.size() < 4) continue;
      const long long row = u16(r.data, 0);
      long long col = u16(r.data, 2);
      if (r.code == kMulRk && r.data.size() >= 6) col = std::max<long long>(col, u16(r.data, r.data.size() - 2));
      if (row >= kGridRows || col >= kGridCols) continue;  // the reader fails here
      rows = std::max(rows, row + 1);
      cols = std::max(cols, col + 1);
    }
    close_grid();
    return cells;
  }
};

}  // namespace

BiffSize biff_size(std::string_view mem, std::size_t base, long long cap) {
  return Walker(mem, cap).run(base);
}

}  // namespace qcore::importing

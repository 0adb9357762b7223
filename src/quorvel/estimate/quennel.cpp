// quorvel.estimate.quennel: the virtual-age analysis's reader of the
// maintenance database. For an asset class it reads every asset's corrective
// work orders through the database layer's fetch_all and returns the fleet
// event log (unit tag -> (event hours since install, observation end hours)).
// Everything here is Python objects (database rows, stamps, the caller's
// context), so the module works through the Python API; the class, the code
// and the tenant reach the database only as bound parameters.
#include <string>

#include "bind/bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kAssetsSql =
    "SELECT id, tag, install_date, source_retired_at FROM asset WHERE tenant_id = :t AND deleted_at IS NULL "
    "AND asset_class = :c AND level = 'Equipment' ORDER BY tag";
constexpr const char* kCodedSql =
    "SELECT w.requested_at FROM work_order w JOIN failure_event e ON e.wo_id = w.id WHERE w.tenant_id = :t "
    "AND w.asset_id = :a AND w.deleted_at IS NULL AND w.wo_type = 'CM' AND e.failure_code = :fc "
    "ORDER BY w.requested_at";
constexpr const char* kAllSql =
    "SELECT requested_at FROM work_order WHERE tenant_id = :t AND asset_id = :a AND deleted_at IS NULL "
    "AND wo_type = 'CM' ORDER BY requested_at";
// Only when a work order's stamp cannot be read: the ids of the orders that
// the work-order query returned with that stamp, to name the row.
constexpr const char* kCodedIdSql =
    "SELECT w.id FROM work_order w JOIN failure_event e ON e.wo_id = w.id WHERE w.tenant_id = :t "
    "AND w.asset_id = :a AND w.deleted_at IS NULL AND w.wo_type = 'CM' AND e.failure_code = :fc "
    "AND w.requested_at = :r ORDER BY w.id";
constexpr const char* kAllIdSql =
    "SELECT id FROM work_order WHERE tenant_id = :t AND asset_id = :a AND deleted_at IS NULL "
    "AND wo_type = 'CM' AND requested_at = :r ORDER BY id";
constexpr const char* kNoInstall = "{tag}: no install date \u2014 survivors cannot be censored; fits will be biased.";

// Module-lifetime references (never released: see records.hpp).
nb::handle this_module;
nb::handle from_iso;  // datetime.datetime.fromisoformat
nb::handle utc;       // datetime.timezone.utc

[[noreturn]] void raise_value_error(nb::handle text) {
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// A stamp as an aware date-time: its text trimmed, "Z" read as UTC, a date
// alone taken at midnight UTC, and a stamp without offset taken as UTC. A text
// the parser cannot read raises the parser's ValueError.
nb::object stamp(nb::handle value) {
  nb::object text = nb::str(value).attr("strip")().attr("replace")("Z", "+00:00");
  if (PyObject_Size(text.ptr()) == 10) text = text + nb::str("T00:00:00+00:00");
  nb::object when = nb::borrow(from_iso)(text);
  if (when.attr("tzinfo").is_none()) when = when.attr("replace")("tzinfo"_a = nb::borrow(utc));
  return when;
}

// Calendar hours from one aware date-time to another.
double hours_between(nb::handle later, nb::handle earlier) {
  nb::object seconds = (nb::borrow(later) - nb::borrow(earlier)).attr("total_seconds")();
  return nb::cast<double>(seconds) / 3600.0;
}

// Calendar hours from earlier to later, negative when later lies before.
double hours(nb::handle later, nb::handle earlier) { return hours_between(stamp(later), stamp(earlier)); }

// A stamp of the database or the context read as stamp() reads it; an invalid
// object when the parser refuses it, with the parser's error kept in `why`.
nb::object try_stamp(nb::handle value, nb::object& why) {
  try {
    return stamp(value);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    why = nb::borrow(e.value());
    return nb::object();
  }
}

// The first `n` characters of a text and an ellipsis.
nb::object head(nb::handle text, Py_ssize_t n) {
  nb::object first = nb::steal(PyUnicode_Substring(text.ptr(), 0, n));
  if (!first.is_valid()) throw nb::python_error();
  return first + nb::str("\u2026");
}

// repr(value) as a message shows it: at most 60 characters, then an
// ellipsis and the length of the value, so that a stamp of ten million
// characters gives a message of one line.
nb::object shown(nb::handle value) {
  nb::object r = nb::repr(value);
  if (PyUnicode_GET_LENGTH(r.ptr()) <= 60) return r;
  const Py_ssize_t n = PyUnicode_Check(value.ptr()) ? PyUnicode_GET_LENGTH(value.ptr()) : PyUnicode_GET_LENGTH(r.ptr());
  return head(r, 50) + nb::str(" ({} characters)").attr("format")(n);
}

// ValueError(text), caused by the parser's error (its text cut to 200
// characters: the parser repeats the whole value).
[[noreturn]] void refuse_stamp(nb::handle text, nb::handle why) {
  nb::object err = nb::handle(PyExc_ValueError)(text);
  nb::object cause = nb::borrow(why);
  nb::str why_text(why);
  if (PyUnicode_GET_LENGTH(why_text.ptr()) > 200) cause = nb::handle(PyExc_ValueError)(head(why_text, 200));
  PyException_SetCause(err.ptr(), cause.release().ptr());
  PyErr_SetObject(PyExc_ValueError, err.ptr());
  throw nb::python_error();
}

// A row's stamp, refused naming the table, the row's id and the column when
// the parser cannot read it.
nb::object row_stamp(nb::handle value, const char* table, nb::handle id, const char* column) {
  nb::object why;
  nb::object when = try_stamp(value, why);
  if (!when.is_valid())
    refuse_stamp(qb::tx("estimate.quennel.bad_stamp")
                     .attr("format")("table"_a = table, "id"_a = id, "column"_a = column, "value"_a = shown(value)),
                 why);
  return when;
}

// A stamp the database left out: none or the empty text. Anything else (a
// 0 as much as a 1) is a stamp to read.
bool absent(nb::handle value) {
  return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

// str(value or "").strip(): an absent, empty or false value is the empty text.
nb::str trimmed(nb::handle value, const char* what) {
  if (!qb::truth(value, what)) return nb::str("");
  return nb::borrow<nb::str>(nb::str(value).attr("strip")());
}

// A text bound into a query holds no NUL character and no lone surrogate:
// PostgreSQL text cannot hold a NUL, and neither database's driver can send
// a surrogate, so no stored class, code or tenant has one.
bool storable_text(nb::handle text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
  }
  return std::char_traits<char>::find(utf8, static_cast<std::size_t>(size), '\0') == nullptr;
}

void check_storable(nb::handle text, const char* key) {
  if (!storable_text(text)) raise_value_error(qb::tx(key).attr("format")("value"_a = shown(text)));
}

// ctx.tenant_id as it is bound into the queries: an integer (a bool is not
// one) within the 64 bits a database integer holds, or a text (many schemas
// keep tenants as text or UUIDs) that a database can hold.
nb::object tenant_of(nb::handle ctx) {
  nb::object tenant = ctx.attr("tenant_id");
  auto refuse = [&]() {
    raise_value_error(qb::tx("estimate.quennel.bad_tenant").attr("format")("value"_a = shown(tenant)));
  };
  if (PyUnicode_Check(tenant.ptr())) {
    nb::object text = nb::str(tenant);  // a str subclass (numpy's str_) as a plain str
    if (!storable_text(text)) refuse();
    return text;
  }
  if (qb::is_bool(tenant) || !PyIndex_Check(tenant.ptr())) refuse();
  PyObject* index = PyNumber_Index(tenant.ptr());
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    refuse();
  }
  nb::object value = nb::steal(index);
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (PyErr_Occurred()) throw nb::python_error();
  if (overflow) refuse();
  return value;
}

// An error of the database that compared the tenant id with its column and
// could not: PostgreSQL's "operator does not exist" (an integer id against
// a text column), "invalid input syntax" (a text that is no integer or UUID
// against such a column), "out of range" and "datatype mismatch". SQLite
// compares any two values.
bool tenant_mismatch(nb::python_error& e) {
  nb::object err = nb::borrow(e.value());
  PyObject* orig = PyObject_GetAttrString(err.ptr(), "orig");
  if (!orig) {
    PyErr_Clear();
    return false;
  }
  nb::object o = nb::steal(orig);
  PyObject* state = PyObject_GetAttrString(o.ptr(), "sqlstate");
  if (!state) {
    PyErr_Clear();
    return false;
  }
  nb::object st = nb::steal(state);
  if (!PyUnicode_Check(st.ptr())) return false;
  for (const char* code : {"42883", "22P02", "22003", "42804"})
    if (st.equal(nb::str(code))) return true;
  return false;
}

nb::tuple fleet_from_cmms(nb::handle engine, nb::handle ctx, nb::handle asset_class, nb::handle failure_code) {
  nb::str cls = trimmed(asset_class, "asset_class");
  nb::str code = trimmed(failure_code, "failure_code");
  if (PyObject_Size(cls.ptr()) == 0) raise_value_error(qb::tx("estimate.quennel.name_the_asset_class"));
  check_storable(cls, "estimate.quennel.nul_in_class");
  check_storable(code, "estimate.quennel.nul_in_code");
  nb::object fetch_all = nb::borrow(this_module).attr("fetch_all");
  // An engine or a context of another type is named (their attributes are
  // read along the way).
  auto fetch = [&](nb::handle eng, const char* sql, nb::handle params) {
    return qb::read_record(eng, "engine", "database engine", [&] { return fetch_all(eng, sql, params); });
  };
  nb::object tenant = qb::read_record(ctx, "ctx", "request context (tenant_id, now)", [&] { return tenant_of(ctx); });

  nb::dict asset_params;
  asset_params["t"] = tenant;
  asset_params["c"] = cls;
  nb::object assets;
  try {
    assets = fetch(engine, kAssetsSql, asset_params);
  } catch (nb::python_error& e) {
    // The first query compares the tenant with its column: a database that
    // cannot is answered in the reader's words, not the driver's.
    if (!tenant_mismatch(e)) throw;
    raise_value_error(qb::tx("estimate.quennel.tenant_not_comparable").attr("format")("value"_a = shown(tenant)));
  }
  if (!qb::truth(assets))
    raise_value_error(nb::borrow(this_module).attr("GATE_NO_CLASS").attr("format")("cls"_a = cls));
  nb::object now = qb::read_record(ctx, "ctx", "request context (tenant_id, now)", [&] { return ctx.attr("now")(); });
  nb::object now_stamp;  // read when the first asset in service needs it
  bool coded = PyObject_Size(code.ptr()) > 0;

  nb::dict units;
  long long n_events = 0;
  for (nb::handle asset : assets) {
    nb::object install = asset.attr("get")("install_date");
    if (absent(install))
      raise_value_error(nb::str(kNoInstall).attr("format")("tag"_a = asset["tag"]));
    nb::object tag = asset["tag"];
    // Two units under one tag would leave one history in the log while the
    // count says two: refuse rather than lose a unit.
    if (units.contains(tag))
      raise_value_error(qb::tx("estimate.quennel.tag_repeated").attr("format")("tag"_a = tag));
    nb::object asset_id = asset["id"];
    nb::dict params;
    params["t"] = tenant;
    params["a"] = asset_id;
    if (coded) params["fc"] = code;
    nb::object rows = fetch(engine, coded ? kCodedSql : kAllSql, params);
    nb::object installed = row_stamp(install, "asset", asset_id, "install_date");
    nb::list times;
    for (nb::handle row : rows) {
      nb::object requested = row.attr("get")("requested_at");
      if (absent(requested)) continue;
      nb::object why;
      nb::object when = try_stamp(requested, why);
      if (!when.is_valid()) {
        // The work-order query reads the stamp alone: find the order's id
        // with one more read-only query, to name the row.
        nb::dict find;
        for (auto [key, value] : params) find[key] = value;
        find["r"] = requested;
        nb::object id = nb::none();
        try {
          nb::object ids = fetch(engine, coded ? kCodedIdSql : kAllIdSql, find);
          if (qb::truth(ids)) id = ids[nb::int_(0)]["id"];
        } catch (nb::python_error& e) {
          // A database that cannot compare the stamp it returned: the
          // refusal names the row without its id.
          if (!e.matches(PyExc_Exception)) throw;
        }
        refuse_stamp(qb::tx("estimate.quennel.bad_stamp")
                         .attr("format")("table"_a = "work_order", "id"_a = id, "column"_a = "requested_at",
                                         "value"_a = shown(requested)),
                     why);
      }
      times.append(nb::float_(hours_between(when, installed)));
    }
    // In time order: the query orders the stamps as the database holds them,
    // which on SQLite is their text, and texts with other offsets or
    // separators ("Z", "-05:00"; "T", a blank) do not sort as the instants.
    if (PyList_Sort(times.ptr()) < 0) throw nb::python_error();
    nb::object retired = asset.attr("get")("source_retired_at");
    nb::object end_stamp;
    if (!absent(retired)) {
      end_stamp = row_stamp(retired, "asset", asset_id, "source_retired_at");
    } else {
      if (!now_stamp.is_valid()) {
        nb::object why;
        now_stamp = try_stamp(now, why);
        if (!now_stamp.is_valid())
          refuse_stamp(qb::tx("estimate.quennel.bad_now").attr("format")("value"_a = shown(now)), why);
      }
      end_stamp = now_stamp;
    }
    double end = hours_between(end_stamp, installed);
    n_events += static_cast<long long>(times.size());
    units[tag] = nb::make_tuple(times, nb::float_(end));
  }

  nb::object n_assets = nb::int_(PyObject_Size(assets.ptr()));
  if (PyErr_Occurred()) throw nb::python_error();
  nb::object source_line = coded ? qb::tx("estimate.quennel.from_cmms_assets_corrective").attr("format")(n_assets, code)
                                 : qb::tx("estimate.quennel.from_cmms_assets_all").attr("format")(n_assets);
  nb::dict meta;
  meta["n_assets"] = n_assets;
  meta["n_events"] = nb::int_(n_events);
  meta["code"] = code;
  meta["coded"] = nb::bool_(coded);
  meta["source_line"] = source_line;
  return nb::make_tuple(units, meta);
}

constexpr const char* kModuleDoc = R"doc(Corrective work orders from the maintenance database as a fleet event log.

For one asset class the reader takes the tenant's undeleted assets at the
level 'Equipment', reads each one's corrective ('CM') work orders (only
those whose failure event carries a given failure code, when one is given)
and returns, unit by unit, the calendar hours from its install date to each
order and to the end of observation: its retirement in the source system,
else now. That is the input of the virtual-age (generalized renewal
process) estimation, in the same shape as a worksheet gives it. The reader
only reads: one asset query, then one work-order query per asset, each a
read-only SELECT whose values (tenant, class, asset, code) are bound
parameters.

Routine Listings
----------------
fleet_from_cmms
    Read the fleet of an asset class (engine, ctx, asset_class=...,
    failure_code=...); returns (units, meta).
GATE_NO_CLASS, GATE_NO_INSTALL
    Templates of the refusals of a class without assets and of an asset
    without install date.
GATE_NO_CMMS
    The text for a caller that has no maintenance database open.
quorvel_core.db.engine.connect
    Opens the engine the reader takes: in-memory SQLite by default, an
    SQLite file, or PostgreSQL through psycopg; it may be shared between
    threads.

Returns
-------
The reader returns plain containers, no record class:

units : dict
    Asset tag to (event hours, end hours), in tag order: a list of the
    hours from the install date to each counted work order, in ascending
    order of time (the stamps compared as instants, whatever their offset
    or separator), and the hours to the end of observation.
meta : dict
    "n_assets" and "n_events" (counts), "code" (the trimmed failure code,
    "" for none), "coded" (bool) and "source_line" (the first line of the
    analysis's input card).

Database schema
---------------
The tables and columns the reader reads or filters on, and the two indexes
it needs to scale: it issues one work-order query per asset, and without
the indexes each of them scans the whole work-order table (for 1,000
assets on SQLite, about 10 s at 10^5 work orders and nearly two minutes at
10^6; 0.75 s and 5.3 s with them)::

    CREATE TABLE asset (
        id INTEGER PRIMARY KEY,
        tenant_id INTEGER NOT NULL,
        tag TEXT NOT NULL,
        asset_class TEXT NOT NULL,
        level TEXT NOT NULL,
        install_date DATE,
        source_retired_at TIMESTAMP WITH TIME ZONE,
        deleted_at TIMESTAMP WITH TIME ZONE
    );
    CREATE TABLE work_order (
        id INTEGER PRIMARY KEY,
        tenant_id INTEGER NOT NULL,
        asset_id INTEGER NOT NULL REFERENCES asset (id),
        wo_type TEXT NOT NULL,
        requested_at TIMESTAMP WITH TIME ZONE,
        deleted_at TIMESTAMP WITH TIME ZONE
    );
    CREATE TABLE failure_event (
        id INTEGER PRIMARY KEY,
        wo_id INTEGER NOT NULL REFERENCES work_order (id),
        failure_code TEXT NOT NULL
    );
    CREATE INDEX work_order_asset_id ON work_order (asset_id);
    CREATE INDEX failure_event_wo_id ON failure_event (wo_id);

Stamps are ISO 8601 texts (SQLite) or date and date-time values
(PostgreSQL); a date alone counts from midnight UTC and a stamp without
offset is UTC. Only a stamp left empty (NULL or '') counts as absent. A
stamp the reader cannot read (a 0 among them, and one that PostgreSQL holds
but Python cannot: infinity, a year before 1 or after 9999) is refused
naming its table, row id and column.

Request context
---------------
ctx.tenant_id
    The tenant whose rows may be read, bound into every query as it is
    given: an integer (not a bool) within 64 bits, or a text (a schema may
    keep tenants as text or UUIDs) without NUL characters. An id the
    database cannot compare with its tenant column (a text that is no
    integer against an integer column, an integer against a text column,
    on PostgreSQL) is refused before any row is read.
ctx.now()
    Called once per read: the current time as an ISO 8601 stamp (or a
    date-time), the end of observation of the assets still in service.

Examples
--------
>>> import types
>>> from quorvel_core.db.engine import connect
>>> from quorvel.estimate.quennel import fleet_from_cmms
>>> engine = connect()  # in-memory SQLite, here with one pump and one order
>>> with engine.begin() as db: _ = db.connection.executescript(
...     "CREATE TABLE asset (id, tenant_id, tag, asset_class, level, install_date, source_retired_at, deleted_at);"
...     "CREATE TABLE work_order (id, tenant_id, asset_id, wo_type, requested_at, deleted_at);"
...     "INSERT INTO asset VALUES (1, 1, 'P-101', 'pump', 'Equipment', '2024-03-01', NULL, NULL);"
...     "INSERT INTO work_order VALUES (7, 1, 1, 'CM', '2024-03-02T06:00:00Z', NULL)")
>>> fleet_from_cmms(engine, types.SimpleNamespace(tenant_id=1, now=lambda: "2024-03-11"), asset_class="pump")[0]
{'P-101': ([30.0], 240.0)}
>>> engine.dispose()  # closes the in-memory database
)doc";

constexpr const char* kFleetSig =
    "def fleet_from_cmms(engine: typing.Any, ctx: typing.Any, *, asset_class: str, failure_code: str = '') "
    "-> tuple[dict[str, tuple[list[float], float]], dict[str, typing.Any]]";
constexpr const char* kFleetDoc = R"(Read the fleet event log of an asset class from the maintenance database.

The fleet is the tenant's undeleted assets of the class at the level
'Equipment', in tag order; a unit's events are its undeleted corrective
('CM') work orders, only those whose failure event carries the code when
one is given. Times are calendar hours from the asset's install date (a
date alone counts from midnight UTC, a stamp without offset is UTC); the
observation ends at the asset's retirement in its source system, else now.
Nothing is filtered or clamped: an order before the install date gives a
negative time. The class, code and tenant reach the database only as bound
parameters.

Parameters
----------
engine : database engine
    The open database handle, passed to every query of ``fetch_all``.
ctx : request context
    Its ``tenant_id`` scopes every query; its ``now()`` is called once.
asset_class : str
    The fleet's asset class (trimmed; required).
failure_code : str, optional
    When not blank, only work orders whose failure event has this code count.

Returns
-------
tuple of (dict, dict)
    ``units``: tag -> (event hours in ascending time order, end hours);
    ``meta``: "n_assets", "n_events", "code", "coded" and "source_line"
    (the first line of the analysis's input card).

Raises
------
ValueError
    The class is blank, the class or the code holds a NUL character (or
    a lone surrogate), ``ctx.tenant_id`` is neither an integer within 64
    bits nor such a text, or the database cannot compare it with its
    tenant column, the class has no
    assets, an asset has no install date, two assets share a tag, a stamp
    of the database cannot be read (named by its table, row id and column;
    the parser's error is the cause), or ``ctx.now()`` gives no readable
    stamp while an asset is in service. Errors of the database layer pass
    on unchanged.
)";

constexpr const char* kHoursDoc = R"(Calendar hours from one ISO 8601 stamp to another.

Parameters
----------
later, earlier : str or date-time
    Stamps; a date alone is midnight UTC, no offset means UTC.

Returns
-------
float
    (later - earlier) in seconds / 3600.0; negative when later lies before.
)";

}  // namespace

NB_MODULE(quennel, m) {
  qb::init_module(m);
  m.doc() = kModuleDoc;
  this_module = m.inc_ref();
  nb::module_ dt = nb::module_::import_("datetime");
  from_iso = nb::object(dt.attr("datetime").attr("fromisoformat")).release();
  utc = nb::object(dt.attr("timezone").attr("utc")).release();
  // The database layer is needed at load: the module cannot work without it.
  m.attr("fetch_all") = nb::module_::import_("quorvel_core.db.engine").attr("fetch_all");
  m.attr("GATE_NO_INSTALL") = nb::str(kNoInstall);
  m.attr("GATE_NO_CLASS") = qb::tx("estimate.quennel.no_equipment_of_class");
  m.attr("GATE_NO_CMMS") = qb::tx("estimate.quennel.no_cmms_file_is");

  m.def("fleet_from_cmms", &fleet_from_cmms, "engine"_a.none(), "ctx"_a.none(), nb::kw_only(),
        "asset_class"_a.none(), "failure_code"_a.none() = "", nb::sig(kFleetSig), kFleetDoc);
  m.def("_hours", &hours, "later"_a.none(), "earlier"_a.none(), kHoursDoc);
}

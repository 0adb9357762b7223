"""The work-order reader on our database layer, run against SQLite and a real
PostgreSQL server with the same rows.

PostgreSQL: .ci/run starts a throwaway cluster and passes its URL in
QUORVEL_TEST_PG_URL; without it the fixture pg_url (conftest.py) starts one
the same way (tools/pg-cluster). The PostgreSQL cases are skipped only when
no server can be started, with the reason in pytest's summary.
"""
import os
import subprocess
import threading
from datetime import datetime, timezone
from pathlib import Path

import pytest
from sqlalchemy import text

from quorvel.estimate import quennel
from quorvel.estimate.quennel import GATE_NO_CLASS, GATE_NO_INSTALL, _hours, fleet_from_cmms
from quorvel.text import tx
from quorvel_core.db.engine import connect, fetch_all

ROOT = Path(__file__).resolve().parents[2]
SCHEMA = (Path(__file__).with_name("cmms_schema.sql")).read_text(encoding="utf-8")

# (id, tenant, tag, class, level, install, retired, deleted)
ASSETS = [
    (1, 1, "P-02", "pump", "Equipment", "2024-03-01", None, None),
    (2, 1, "P-01", "pump", "Equipment", "2024-01-01", "2024-06-01T00:00:00+00:00", None),
    (3, 1, "P-03", "pump", "Equipment", "2024-01-01", None, "2024-02-01T00:00:00+00:00"),
    (4, 1, "P-04", "pump", "Component", "2024-01-01", None, None),
    (5, 1, "F-01", "fan", "Equipment", "2024-01-01", None, None),
    (6, 2, "P-00", "pump", "Equipment", "2024-01-01", None, None),
    (7, 3, "X-1", "pump", "Equipment", "2024-01-01", None, None),
    (8, 3, "X-1", "pump", "Equipment", "2024-02-01", None, None),
    (9, 4, "A", "pump", "Equipment", "2024-01-01", None, None),
    (10, 4, "B", "pump", "Equipment", None, None, None),
    (11, 5, "S-1", "pump'; DROP TABLE asset; --", "Equipment", "2024-01-01", None, None),
]
# (id, tenant, asset, type, requested, deleted)
ORDERS = [
    (1, 1, 1, "CM", "2024-03-02T06:00:00+00:00", None),
    (2, 1, 1, "CM", "2024-03-05T12:00:00+00:00", None),
    (3, 1, 1, "PM", "2024-03-06T00:00:00+00:00", None),
    (4, 1, 1, "CM", "2024-03-07T00:00:00+00:00", "2024-03-08T00:00:00+00:00"),
    (5, 1, 1, "CM", None, None),
    (6, 2, 1, "CM", "2024-03-09T00:00:00+00:00", None),
    (7, 1, 1, "CM", "2024-04-01T00:00:00+02:00", None),
    (8, 1, 2, "CM", "2023-12-31T12:00:00+00:00", None),
    (9, 1, 2, "CM", "2024-02-01T00:00:00+00:00", None),
    (10, 1, 5, "CM", "2024-01-02T00:00:00+00:00", None),
    (11, 4, 9, "CM", "2024-01-02T00:00:00+00:00", None),
]
# (id, order, code)
EVENTS = [(1, 1, "BRG"), (2, 2, "SEAL"), (3, 7, "BRG"), (4, 7, "BRG"), (5, 9, "BRG"), (6, 6, "BRG")]
NOW = "2024-07-01T00:00:00Z"


def _load(engine):
    with engine.begin() as conn:
        for table in ("failure_event", "work_order", "asset"):
            conn.exec_driver_sql(f"DELETE FROM {table}")
        from sqlalchemy import text
        conn.execute(text("INSERT INTO asset (id, tenant_id, tag, asset_class, level, install_date, "
                          "source_retired_at, deleted_at) VALUES (:a, :b, :c, :d, :e, :f, :g, :h)"),
                     [dict(zip("abcdefgh", row)) for row in ASSETS])
        conn.execute(text("INSERT INTO work_order (id, tenant_id, asset_id, wo_type, requested_at, deleted_at) "
                          "VALUES (:a, :b, :c, :d, :e, :f)"), [dict(zip("abcdef", row)) for row in ORDERS])
        conn.execute(text("INSERT INTO failure_event (id, wo_id, failure_code) VALUES (:a, :b, :c)"),
                     [dict(zip("abc", row)) for row in EVENTS])


def _create_schema(eng):
    with eng.begin() as conn:
        for statement in SCHEMA.split(";"):
            if statement.strip():
                conn.exec_driver_sql(statement)


def _open(kind, request):
    """A loaded engine: in-memory SQLite, an SQLite file, or the PostgreSQL
    cluster (whose schema tools/pg-cluster created)."""
    if kind == "sqlite":
        eng = connect()
        _create_schema(eng)
    elif kind == "sqlite file":
        folder = request.getfixturevalue("tmp_path_factory").mktemp("cmms")
        eng = connect(f"sqlite:///{folder / 'cmms.db'}")
        _create_schema(eng)
    else:
        pytest.importorskip("psycopg")
        eng = connect(request.getfixturevalue("pg_url"))
    _load(eng)
    return eng


@pytest.fixture(params=["sqlite", "postgresql"])
def kind_of_engine(request):
    return request.param


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def engine(request):
    eng = _open(request.param, request)
    yield eng
    eng.dispose()


class Ctx:
    def __init__(self, tenant_id, now=NOW):
        self.tenant_id, self._now, self.calls = tenant_id, now, 0

    def now(self):
        self.calls += 1
        return self._now


def _utc(text):
    text = text.replace("Z", "+00:00")
    if len(text) == 10:
        text += "T00:00:00+00:00"
    return datetime.fromisoformat(text)


def _h(later, earlier):
    return (_utc(later) - _utc(earlier)).total_seconds() / 3600.0


def _expected(tenant, cls, code):
    """The fleet recomputed from the rows above with datetime."""
    units = {}
    assets = sorted((a for a in ASSETS if a[1] == tenant and a[3] == cls and a[4] == "Equipment" and a[7] is None),
                    key=lambda a: a[2])
    for a in assets:
        orders = [o for o in ORDERS if o[1] == tenant and o[2] == a[0] and o[3] == "CM" and o[5] is None]
        if code:
            orders = [o for o in orders for e in EVENTS if e[1] == o[0] and e[2] == code]
        stamps = sorted((o[4] for o in orders if o[4]), key=_utc)
        units[a[2]] = ([_h(s, a[5]) for s in stamps], _h(a[6] or NOW, a[5]))
    return units


@pytest.mark.parametrize("code,given", [("", ""), ("", "   "), ("BRG", " BRG "), ("SEAL", "SEAL")])
def test_the_fleet_of_a_class(engine, code, given):
    ctx = Ctx(1)
    units, meta = fleet_from_cmms(engine, ctx, asset_class=" pump ", failure_code=given)
    expected = _expected(1, "pump", code)
    assert list(units) == ["P-01", "P-02"] == list(expected)
    for tag in units:
        assert units[tag][0] == pytest.approx(expected[tag][0], rel=1e-15, abs=0)
        assert units[tag][1] == expected[tag][1]
    assert ctx.calls == 1
    n_events = sum(len(t) for t, _ in units.values())
    assert list(meta) == ["n_assets", "n_events", "code", "coded", "source_line"]
    line = (tx("estimate.quennel.from_cmms_assets_corrective").format(2, code) if code
            else tx("estimate.quennel.from_cmms_assets_all").format(2))
    assert meta == {"n_assets": 2, "n_events": n_events, "code": code, "coded": bool(code), "source_line": line}


def test_figures_of_the_rows(engine):
    units, meta = fleet_from_cmms(engine, Ctx(1), asset_class="pump")
    # P-02 installed 2024-03-01: 30 h to 2024-03-02 06:00 UTC, 4 days 12 h to
    # the stamp without offset, 31 days - 2 h to 2024-04-01 00:00+02:00; the
    # stampless order and the other tenant's order on the same asset are not
    # counted; in service, so observed to now (122 days).
    assert units["P-02"] == ([30.0, 108.0, 742.0], 122 * 24.0)
    # P-01: an order before the install date gives a negative time; retired,
    # so observed to its retirement (152 days).
    assert units["P-01"] == ([-12.0, 31 * 24.0], 152 * 24.0)
    assert meta["n_events"] == 5
    coded, meta = fleet_from_cmms(engine, Ctx(1), asset_class="pump", failure_code="BRG")
    # order 7 carries two BRG events: one row each
    assert coded["P-02"][0] == [30.0, 742.0, 742.0] and coded["P-01"][0] == [31 * 24.0]
    assert meta["n_events"] == 4


@pytest.mark.parametrize("later,earlier,hours", [
    ("2024-03-02T06:00:00Z", "2024-03-01", 30.0),
    ("2024-03-02 06:00:00", "2024-03-01", 30.0),
    (" 2024-03-02T06:00:00+02:00 ", "2024-03-01T00:00:00Z", 28.0),
    ("2024-03-01", "2024-03-02T06:00:00Z", -30.0),
    ("20240302T0600", "2024-W09-5", 30.0),
    (datetime(2024, 3, 2, 6, tzinfo=timezone.utc), "2024-03-01", 30.0),
])
def test_hours_between_stamps(later, earlier, hours):
    assert _hours(later, earlier) == hours


def test_an_unreadable_stamp_raises_the_parsers_error():
    with pytest.raises(ValueError):
        _hours("1st of March", "2024-03-01")


class Spy:
    """Stands for fetch_all: records each query's parameters."""

    def __init__(self, engine):
        self.engine, self.calls = engine, []

    def __call__(self, engine, sql, params):
        self.calls.append(dict(params))
        return fetch_all(self.engine, sql, params)


@pytest.mark.parametrize("cls", ["", "   ", None])
def test_a_blank_class_reads_nothing(engine, monkeypatch, cls):
    spy = Spy(engine)
    monkeypatch.setattr(quennel, "fetch_all", spy)
    with pytest.raises(ValueError) as err:
        fleet_from_cmms(engine, Ctx(1), asset_class=cls)
    assert str(err.value) == tx("estimate.quennel.name_the_asset_class") and spy.calls == []


@pytest.mark.parametrize("cls", ["valve", "pump' OR '1'='1", "pump'; DROP TABLE asset; --"])
def test_a_class_without_assets(engine, cls):
    ctx = Ctx(1)
    with pytest.raises(ValueError) as err:
        fleet_from_cmms(engine, ctx, asset_class=f" {cls} ")
    assert str(err.value) == GATE_NO_CLASS.format(cls=cls) and ctx.calls == 0
    # the text travelled as a value: the tables are all still there
    assert len(fetch_all(engine, "SELECT id FROM asset", {})) == len(ASSETS)


def test_an_asset_without_install_date_stops_the_read(engine, monkeypatch):
    spy = Spy(engine)
    monkeypatch.setattr(quennel, "fetch_all", spy)
    with pytest.raises(ValueError) as err:
        fleet_from_cmms(engine, Ctx(4), asset_class="pump")
    assert str(err.value) == GATE_NO_INSTALL.format(tag="B")
    assert GATE_NO_INSTALL == "{tag}: no install date \u2014 survivors cannot be censored; fits will be biased."
    # the assets, then the first asset's work orders
    assert spy.calls == [{"t": 4, "c": "pump"}, {"t": 4, "a": 9}]


def test_two_assets_with_one_tag_are_refused(engine):
    with pytest.raises(ValueError) as err:
        fleet_from_cmms(engine, Ctx(3), asset_class="pump")
    assert str(err.value) == tx("estimate.quennel.tag_repeated").format(tag="X-1")


def test_arguments_after_ctx_are_keyword_only(engine):
    with pytest.raises(TypeError):
        fleet_from_cmms(engine, Ctx(1), "pump")
    with pytest.raises(TypeError):
        fleet_from_cmms(engine, Ctx(1))


def test_module_constants_and_cheap_import():
    assert quennel.GATE_NO_CMMS == tx("estimate.quennel.no_cmms_file_is")
    assert GATE_NO_CLASS == tx("estimate.quennel.no_equipment_of_class")
    code = "import sys, quorvel.estimate.quennel; print('sqlalchemy' in sys.modules)"
    out = subprocess.run([os.sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_fetch_all_is_read_only_and_binds_its_values(engine):
    rows = fetch_all(engine, "SELECT tag FROM asset WHERE tag = :t ORDER BY id", {"t": "X-1"})
    assert rows == [{"tag": "X-1"}, {"tag": "X-1"}]
    with pytest.raises(Exception):
        fetch_all(engine, "DELETE FROM failure_event WHERE id = :i", {"i": 1})
    assert len(fetch_all(engine, "SELECT id FROM failure_event", {})) == len(EVENTS)
    # the connection is left writable for its other users
    with engine.begin() as conn:
        conn.exec_driver_sql("UPDATE failure_event SET failure_code = failure_code WHERE id = 1")


@pytest.mark.parametrize("sql", [
    "SELECT 1; COMMIT; DELETE FROM failure_event",
    "SELECT id FROM failure_event; DELETE FROM failure_event",
    "DELETE FROM failure_event",
    "COMMIT",
])
def test_fetch_all_runs_one_read_only_statement(engine, sql):
    with pytest.raises(ValueError):
        fetch_all(engine, sql, {})
    assert len(fetch_all(engine, "SELECT id FROM failure_event", {})) == len(EVENTS)
    # the statement's own text may hold a semicolon in a string or a comment
    assert fetch_all(engine, "SELECT ';' AS s -- ; DELETE\n", {}) == [{"s": ";"}]


@pytest.mark.parametrize("kind", ["sqlite", "sqlite file"])
def test_fetch_all_on_sqlite_neither_attaches_nor_sets(request, tmp_path, kind):
    eng = _open(kind, request)
    target = tmp_path / "ev.db"
    try:
        for sql in [f"ATTACH DATABASE '{target}' AS ev", f"VACUUM INTO '{target}'", "PRAGMA query_only = OFF",
                    "PRAGMA main.journal_mode = OFF", "CREATE TEMP TABLE t (a INTEGER)", "SAVEPOINT s"]:
            with pytest.raises(ValueError):
                fetch_all(eng, sql, {})
        assert not target.exists()
        assert [r["name"] for r in fetch_all(eng, "PRAGMA database_list", {})] == ["main"]
        # a database a writer attached stays attached
        with eng.begin() as conn:
            conn.exec_driver_sql(f"ATTACH DATABASE '{target}' AS ev")
        with pytest.raises(ValueError):
            fetch_all(eng, "DETACH DATABASE ev", {})
        with eng.connect() as conn:
            assert [r[1] for r in conn.exec_driver_sql("PRAGMA database_list")] == ["main", "ev"]
        if kind == "sqlite":  # (a file database is read through read-only connections of its own)
            assert [r["name"] for r in fetch_all(eng, "PRAGMA database_list", {})] == ["main", "ev"]
        # a setting a writer made is refused to a read of the same text (the
        # driver's cache of prepared statements holds the writer's)
        with eng.begin() as conn:
            mode = conn.exec_driver_sql("PRAGMA ev.journal_mode = DELETE").fetchall()
        assert mode == [("delete",)]
        with pytest.raises(ValueError):
            fetch_all(eng, "PRAGMA ev.journal_mode = DELETE" if kind == "sqlite" else "PRAGMA journal_mode = DELETE",
                      {})
        # reading settings and the schema goes on
        assert fetch_all(eng, "PRAGMA query_only", {}) == [{"query_only": 1}]
        assert [r["name"] for r in fetch_all(eng, "PRAGMA table_info(failure_event)", {})] == [
            "id", "wo_id", "failure_code"]
        with eng.begin() as conn:
            conn.exec_driver_sql("INSERT INTO failure_event (id, wo_id, failure_code) VALUES (99, 1, 'X')")
    finally:
        eng.dispose()


def test_events_are_in_time_order_whatever_the_stamps_offsets(request, kind_of_engine):
    """Stamps with other offsets and separators: ordered as text on SQLite,
    as instants on PostgreSQL; the hours come out ascending on both."""
    eng = _open(kind_of_engine, request)
    stamps = ["2024-01-10T10:00:00Z", "2024-01-10T08:00:00-05:00", "2024-01-10 09:00:00", "2024-01-10T09:30:00+00:00"]
    try:
        with eng.begin() as conn:
            conn.execute(text("INSERT INTO work_order (id, tenant_id, asset_id, wo_type, requested_at) "
                              "VALUES (:i, 1, 5, 'CM', :r)"), [{"i": 500 + k, "r": r} for k, r in enumerate(stamps)])
        units, _ = fleet_from_cmms(eng, Ctx(1), asset_class="fan")
        # F-01 installed 2024-01-01 with one order on 2024-01-02
        assert units["F-01"][0] == [24.0, 225.0, 225.5, 226.0, 229.0]
    finally:
        _load(eng)
        eng.dispose()


@pytest.mark.parametrize("given", [{"asset_class": "pu\x00mp"}, {"asset_class": "pump", "failure_code": "BR\x00G"},
                                   # a lone surrogate, which no driver sends (it was the driver's encoding error)
                                   {"asset_class": "pu\ud800mp"}, {"asset_class": "pump", "failure_code": "\udc80"}])
def test_a_class_or_code_with_a_nul_is_refused(engine, given):
    key = "estimate.quennel.nul_in_code" if "failure_code" in given else "estimate.quennel.nul_in_class"
    with pytest.raises(ValueError) as err:
        fleet_from_cmms(engine, Ctx(1), **given)
    text_given = given.get("failure_code") if key.endswith("code") else given["asset_class"]
    assert str(err.value) == tx(key).format(value=repr(text_given))


@pytest.mark.parametrize("tenant", [True, 1.0, float("nan"), None, 2**63, -2**63 - 1, b"1", "1\x00", "\ud800"])
def test_a_tenant_that_is_no_tenant_id_is_refused(engine, tenant):
    with pytest.raises(ValueError) as err:
        fleet_from_cmms(engine, Ctx(tenant), asset_class="pump")
    assert str(err.value) == tx("estimate.quennel.bad_tenant").format(value=repr(tenant))


def test_a_text_tenant_reads_the_integer_tenant_it_names(engine):
    """Integer tenant columns take a tenant's text on both back ends (SQLite
    by the column's affinity, PostgreSQL casting the text to the column's
    type); a text that names no tenant reads no fleet."""
    assert fleet_from_cmms(engine, Ctx("1"), asset_class="pump") == fleet_from_cmms(engine, Ctx(1), asset_class="pump")
    if engine.dialect.name == "sqlite":
        with pytest.raises(ValueError, match="No equipment"):
            fleet_from_cmms(engine, Ctx("tenant one"), asset_class="pump")
    else:
        # PostgreSQL cannot compare the text with an integer: the reader's
        # words, not the driver's
        with pytest.raises(ValueError) as err:
            fleet_from_cmms(engine, Ctx("tenant one"), asset_class="pump")
        assert str(err.value) == tx("estimate.quennel.tenant_not_comparable").format(value=repr("tenant one"))


UUID_A, UUID_B = "0b8f6f5e-2a4c-4d0e-9a57-6f1c7e8a9b10", "5d2c1a7e-93b4-4f61-8e0d-2c4b6a8f0e31"


@pytest.fixture(params=["sqlite", "postgresql"])
def uuid_tenants(request):
    """The schema with tenants kept as UUIDs (PostgreSQL) or their text
    (SQLite), two tenants with one pump each."""
    if request.param == "sqlite":
        eng = connect()
        ddl = SCHEMA.replace("tenant_id INTEGER", "tenant_id TEXT")
        prefix = ""
    else:
        pytest.importorskip("psycopg")
        url = request.getfixturevalue("pg_url")
        with connect(url).begin() as conn:
            conn.exec_driver_sql("DROP SCHEMA IF EXISTS uuid_tenants CASCADE")
            conn.exec_driver_sql("CREATE SCHEMA uuid_tenants")
        eng = connect(url + "&options=-csearch_path%3Duuid_tenants")
        ddl = SCHEMA.replace("tenant_id INTEGER", "tenant_id UUID")
    with eng.begin() as conn:
        for statement in ddl.split(";"):
            if statement.strip():
                conn.exec_driver_sql(statement)
        conn.execute(text("INSERT INTO asset (id, tenant_id, tag, asset_class, level, install_date) "
                          "VALUES (1, :a, 'P-1', 'pump', 'Equipment', '2024-01-01'), "
                          "(2, :b, 'P-2', 'pump', 'Equipment', '2024-01-01')"), {"a": UUID_A, "b": UUID_B})
        conn.execute(text("INSERT INTO work_order (id, tenant_id, asset_id, wo_type, requested_at) "
                          "VALUES (1, :a, 1, 'CM', '2024-01-02T00:00:00Z')"), {"a": UUID_A})
    yield eng
    eng.dispose()
    if request.param == "postgresql":
        with connect(request.getfixturevalue("pg_url")).begin() as conn:
            conn.exec_driver_sql("DROP SCHEMA uuid_tenants CASCADE")


def test_tenants_kept_as_uuids_are_read_by_their_text(uuid_tenants):
    units, meta = fleet_from_cmms(uuid_tenants, Ctx(UUID_A), asset_class="pump")
    assert units == {"P-1": ([24.0], _h(NOW, "2024-01-01"))} and meta["n_events"] == 1
    # a numpy text is a text
    np = pytest.importorskip("numpy")
    assert fleet_from_cmms(uuid_tenants, Ctx(np.str_(UUID_B)), asset_class="pump")[0] == {
        "P-2": ([], _h(NOW, "2024-01-01"))}
    if uuid_tenants.dialect.name == "postgresql":
        # an integer, or a text that is no UUID, cannot be compared with the
        # column: refused in the reader's words
        for tenant in (1, "tenant one"):
            with pytest.raises(ValueError) as err:
                fleet_from_cmms(uuid_tenants, Ctx(tenant), asset_class="pump")
            assert str(err.value) == tx("estimate.quennel.tenant_not_comparable").format(value=repr(tenant))
            assert err.value.__cause__ is None and err.value.__context__ is None


def test_a_numpy_integer_tenant_reads_as_its_int(engine):
    np = pytest.importorskip("numpy")
    assert fleet_from_cmms(engine, Ctx(np.int64(1)), asset_class="pump") == fleet_from_cmms(
        engine, Ctx(1), asset_class="pump")


@pytest.mark.parametrize("column,stored,server_text", [
    ("install_date", "infinity", "infinity"),
    ("install_date", "0044-03-15 BC", "0044-03-15 BC"),
    ("source_retired_at", "20000-01-01T00:00:00Z", "20000-01-01 00:00:00+00"),
    ("requested_at", "-infinity", "-infinity"),
    ("requested_at", "20000-01-01T00:00:00Z", "20000-01-01 00:00:00+00"),
])
def test_stamps_postgresql_holds_but_python_cannot_are_refused_naming_their_row(request, column, stored,
                                                                                 server_text):
    eng = _open("postgresql", request)
    try:
        with eng.begin() as conn:
            if column == "requested_at":
                conn.execute(text("UPDATE work_order SET requested_at = :s WHERE id = 10"), {"s": stored})
            else:
                conn.execute(text(f"UPDATE asset SET {column} = :s WHERE id = 5"), {"s": stored})
        with pytest.raises(ValueError) as err:
            fleet_from_cmms(eng, Ctx(1), asset_class="fan")
        table, row = ("work_order", 10) if column == "requested_at" else ("asset", 5)
        assert str(err.value) == tx("estimate.quennel.bad_stamp").format(table=table, id=row, column=column,
                                                                           value=repr(server_text))
    finally:
        _load(eng)
        eng.dispose()


# ---- one engine shared between threads ----

READERS, READS, WRITES = 6, 8, 30
CALLS = [("pump", ""), ("pump", "BRG"), ("pump", "SEAL")]


@pytest.mark.parametrize("kind", ["sqlite", "sqlite file", "postgresql"])
def test_threads_read_one_engine_while_another_writes(request, kind):
    """Readers get the fleets of a serial run, the writer's transactions all
    land: on the in-memory database the readers and the writer take turns on
    its one connection, and no reader leaves it read-only."""
    eng = _open(kind, request)
    try:
        serial = {c: fleet_from_cmms(eng, Ctx(1), asset_class=c[0], failure_code=c[1]) for c in CALLS}
        start = threading.Barrier(READERS + 1)
        got, errors, written = [], [], []

        def reader(i):
            start.wait()
            for k in range(READS):
                call = CALLS[(i + k) % len(CALLS)]
                try:
                    got.append((call, fleet_from_cmms(eng, Ctx(1), asset_class=call[0], failure_code=call[1])))
                except Exception as e:  # noqa: BLE001 (reported below)
                    errors.append(f"reader: {e!r}")

        def writer():
            start.wait()
            for k in range(WRITES):
                try:
                    with eng.begin() as conn:
                        # another tenant's order on the same asset: no reader sees it
                        conn.execute(text("INSERT INTO work_order (id, tenant_id, asset_id, wo_type, requested_at) "
                                          "VALUES (:i, 9, 1, 'CM', '2024-05-01T00:00:00+00:00')"), {"i": 1000 + k})
                    written.append(k)
                except Exception as e:  # noqa: BLE001
                    errors.append(f"writer: {e!r}")

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(READERS)]
        threads.append(threading.Thread(target=writer))
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert not any(t.is_alive() for t in threads)
        assert errors == []
        assert len(got) == READERS * READS
        assert [call for call, result in got if result != serial[call]] == []
        assert len(written) == WRITES
        assert len(fetch_all(eng, "SELECT id FROM work_order WHERE tenant_id = 9", {})) == WRITES
    finally:
        with eng.begin() as conn:
            conn.exec_driver_sql("DELETE FROM work_order WHERE tenant_id = 9")
        eng.dispose()


def test_a_read_inside_an_open_transaction_of_the_in_memory_engine_is_refused():
    """The thread that holds the one connection cannot read through it: the
    read's rollback would undo the caller's own pending writes."""
    eng = connect()
    _create_schema(eng)
    with eng.begin() as conn:
        conn.exec_driver_sql("INSERT INTO failure_event (id, wo_id, failure_code) VALUES (1, 1, 'BRG')")
        with pytest.raises(RuntimeError, match="already in use by this thread"):
            fetch_all(eng, "SELECT id FROM failure_event", {})
    assert fetch_all(eng, "SELECT id, failure_code FROM failure_event", {}) == [{"id": 1, "failure_code": "BRG"}]
    # the engine works on after a dispose (a fresh, empty database)
    eng.dispose()
    assert fetch_all(eng, "SELECT 1 AS one", {}) == [{"one": 1}]


# ---- stamps the parser cannot read ----

def _fleet_with(asset=None, order=None, now=NOW, code=""):
    """fleet_from_cmms on a small in-memory database: asset 21 (tag T-1) with
    orders 305 and 306, one field of each row replaced as given."""
    eng = connect()
    _create_schema(eng)
    a = {"install_date": "2024-01-01", "source_retired_at": None, **(asset or {})}
    o = {"requested_at": "2024-02-01T00:00:00Z", **(order or {})}
    with eng.begin() as conn:
        conn.execute(text("INSERT INTO asset (id, tenant_id, tag, asset_class, level, install_date, source_retired_at) "
                          "VALUES (21, 1, 'T-1', 'pump', 'Equipment', :i, :r)"),
                     {"i": a["install_date"], "r": a["source_retired_at"]})
        conn.execute(text("INSERT INTO work_order (id, tenant_id, asset_id, wo_type, requested_at) "
                          "VALUES (305, 1, 21, 'CM', '2024-01-15T00:00:00Z'), (306, 1, 21, 'CM', :q)"),
                     {"q": o["requested_at"]})
        conn.exec_driver_sql("INSERT INTO failure_event (id, wo_id, failure_code) VALUES (1, 305, 'BRG'), (2, 306, 'BRG')")
    try:
        return fleet_from_cmms(eng, Ctx(1, now), asset_class="pump", failure_code=code)
    finally:
        eng.dispose()


def test_readable_stamps_of_the_small_fleet():
    units, _ = _fleet_with()
    assert units == {"T-1": ([14 * 24.0, 31 * 24.0], 182 * 24.0)}


@pytest.mark.parametrize("asset,order,code,table,row,column,value", [
    ({"install_date": "not a date"}, None, "", "asset", 21, "install_date", "not a date"),
    ({"install_date": "2024-13-01"}, None, "BRG", "asset", 21, "install_date", "2024-13-01"),
    ({"source_retired_at": "soon"}, None, "", "asset", 21, "source_retired_at", "soon"),
    (None, {"requested_at": "yesterday"}, "", "work_order", 306, "requested_at", "yesterday"),
    (None, {"requested_at": "2024-02-30T08:00"}, "BRG", "work_order", 306, "requested_at", "2024-02-30T08:00"),
    (None, {"requested_at": 1706745600.5}, "", "work_order", 306, "requested_at", 1706745600.5),
    # a stamp stored as the number 0 (or 0.0, which SQLite's numeric columns
    # keep as 0) is a stamp like 1, not an absent one
    (None, {"requested_at": 0}, "BRG", "work_order", 306, "requested_at", 0),
    ({"install_date": 0}, None, "", "asset", 21, "install_date", 0),
    ({"source_retired_at": 0.0}, None, "", "asset", 21, "source_retired_at", 0),
])
def test_an_unreadable_stamp_is_refused_naming_its_row(asset, order, code, table, row, column, value):
    with pytest.raises(ValueError) as err:
        _fleet_with(asset, order, code=code)
    assert str(err.value) == tx("estimate.quennel.bad_stamp").format(table=table, id=row, column=column,
                                                                       value=repr(value))
    assert isinstance(err.value.__cause__, ValueError)  # the parser's own error, kept as the cause


@pytest.mark.parametrize("where", ["order", "now"])
def test_a_huge_stamp_gives_a_short_message(where):
    huge = "2024-01-01T" + "9" * 10**7
    with pytest.raises(ValueError) as err:
        _fleet_with(order={"requested_at": huge}) if where == "order" else _fleet_with(now=huge)
    shown = repr(huge)[:50] + "\u2026 (10000011 characters)"
    if where == "order":
        expected = tx("estimate.quennel.bad_stamp").format(table="work_order", id=306, column="requested_at",
                                                            value=shown)
    else:
        expected = tx("estimate.quennel.bad_now").format(value=shown)
    assert str(err.value) == expected
    assert len(str(err.value.__cause__)) <= 201


def test_an_unreadable_now_is_refused():
    with pytest.raises(ValueError) as err:
        _fleet_with(now="whenever")
    assert str(err.value) == tx("estimate.quennel.bad_now").format(value=repr("whenever"))
    # now() is not read for a fleet retired in its source
    units, _ = _fleet_with({"source_retired_at": "2024-03-01"}, now="whenever")
    assert units["T-1"][1] == 60 * 24.0


# ---- the schema's indexes and the reader's documentation ----

def _plans(kind_of_read):
    """SQLite's query plans of the reader's work-order queries on the schema
    the tests and CI create."""
    eng = connect()
    _create_schema(eng)
    _load(eng)
    seen = []

    def spy(engine, sql, params):
        seen.append((sql, dict(params)))
        return fetch_all(engine, sql, params)

    quennel_fetch = quennel.fetch_all
    quennel.fetch_all = spy
    try:
        fleet_from_cmms(eng, Ctx(1), asset_class="pump", failure_code=kind_of_read)
    finally:
        quennel.fetch_all = quennel_fetch
    plans = [[r["detail"] for r in fetch_all(eng, "EXPLAIN QUERY PLAN " + sql, params)] for sql, params in seen[1:]]
    eng.dispose()
    return plans


@pytest.mark.parametrize("code,expected", [
    ("", ["SEARCH work_order USING INDEX work_order_asset_id (asset_id=?)"]),
    ("BRG", ["SEARCH w USING INDEX work_order_asset_id (asset_id=?)",
             "SEARCH e USING INDEX failure_event_wo_id (wo_id=?)"]),
])
def test_the_work_order_queries_search_the_schemas_indexes(code, expected):
    plans = _plans(code)
    assert len(plans) == 2  # one per asset of the fleet
    for plan in plans:
        assert [step for step in plan if step.startswith("SCAN")] == []
        assert [step for step in plan if step.startswith("SEARCH")] == expected


def _sql_statements(text):
    """The SQL statements of a text, comments dropped, blanks collapsed."""
    lines = [line for line in text.splitlines() if not line.lstrip().startswith("--")]
    return [" ".join(s.split()) for s in "\n".join(lines).split(";") if s.strip()]


def test_module_docstring_and_readme_give_the_schema_with_its_indexes():
    schema = _sql_statements(SCHEMA)
    assert sum(s.startswith("CREATE INDEX") for s in schema) == 2
    doc = " ".join(quennel.__doc__.split())
    readme = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    for statement in schema:
        assert statement in doc and statement in readme
    for shape in ("ctx.tenant_id", "ctx.now()"):
        assert shape in doc and shape in readme


def test_module_docstring_example_runs():
    import doctest

    result = doctest.testmod(quennel, optionflags=doctest.ELLIPSIS)
    assert result.attempted >= 5 and result.failed == 0

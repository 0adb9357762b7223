"""The prediction engine's records and the table loader: the shipped handbook
tables, their manifest checks, and the table objects against the same files
read with the csv module."""
import json
import os
import pickle
import shutil

import pytest

import predict_data as pdata
from quorvel.core.predict import engine, tables
from quorvel.text import tx

# The 40 tables of the standard, by section.
TABLES = (["217f_A_lg", "217f_A_piq"]
          + [f"217f_5_1_{f}" for f in ("c1", "c2", "ea", "pie", "piq")]
          + [f"217f_6_1_{f}" for f in ("a", "lb", "pic", "pie", "piq", "pis")]
          + [f"217f_6_3_{f}" for f in ("lb", "pia", "pie", "piq", "pir", "pis")]
          + [f"217f_9_1_{f}" for f in ("lb", "pie", "pip", "piq", "pis", "pit")]
          + [f"217f_10_1_{f}" for f in ("lb", "pic", "pie", "piq", "pisr", "pit", "piv")]
          + [f"217f_15_1_{f}" for f in ("lb", "pie", "pik", "piq", "pit")]
          + [f"217f_16_1_{f}" for f in ("lb", "pie", "piq")])
NOTICE = "stand-in values for the application's own handbook tables, not handbook data"


def load(folder=pdata.FOLDER, title=pdata.TITLE):
    return tables.load(folder, pdata.MANIFEST, title)


@pytest.fixture(scope="module")
def shipped():
    return load()


# ---- engine ----

def test_engine_names():
    assert engine.PARTS_COUNT != engine.PART_STRESS
    assert set(engine.METHODS) == {engine.PARTS_COUNT, engine.PART_STRESS}
    assert engine.FIELDS == ("stress", "power", "rated_power", "capacitance", "gates", "pins", "package", "years",
                             "application", "contact", "series_resistance", "planes", "holes_wave", "holes_hand",
                             "mating")
    assert [engine.sig3(x) for x in (0.0123456, 1234.5, 2.0, 1e-7)] == ["0.0123", "1.23e+03", "2", "1e-07"]


def test_part_get_reads_value_fields_and_temperature_only():
    p = engine.Part(ref="R1", category="resistor", temperature=40.0, values={"power": 0.1, "package": "DIP"})
    assert (p.get("power"), p.get("package"), p.get("temperature")) == (0.1, "DIP", 40.0)
    assert p.get("stress") is None and p.get("category") is None
    assert engine.Part().values is not engine.Part().values


def test_prediction_error_carries_code_and_text():
    e = engine.PredictionError("E-RP-03", "R1: fill in the power")
    assert (e.code, e.text, str(e)) == ("E-RP-03", "R1: fill in the power", "R1: fill in the power")
    assert isinstance(e, ValueError)
    again = pickle.loads(pickle.dumps(e))
    assert (again.code, str(again)) == ("E-RP-03", "R1: fill in the power")


# ---- the shipped tables ----

def test_shipped_folder_holds_the_standards_tables(shipped):
    assert sorted(shipped) == sorted(TABLES)
    for name, table in shipped.items():
        assert table.meta["source"] == NOTICE, name
    assert shipped["217f_5_1_piq"].meta_floats("pil") == [0.01, 5.35, 0.35, 2.0]


@pytest.mark.parametrize("name", TABLES)
def test_table_objects_match_the_files_read_with_csv(shipped, name):
    columns, rows, meta = pdata.read(name)
    t = shipped[name]
    assert t.columns == columns and t.rows == rows and t.meta == meta
    assert t.records() == [dict(zip(columns, r)) for r in rows]
    assert t.records() is not t.records()
    for i, col in enumerate(columns):
        assert t.column(col) == [r[i] for r in rows]
    for key, text in meta.items():
        if key.startswith(("c2.", "pis", "pir", "pip", "pic", "piv", "ea", "stated", "printed", "pil")):
            assert t.meta_floats(key) == [float(x) for x in text.replace(",", " ").split()]


def test_table_lookups_of_unknown_names(shipped):
    t = shipped["217f_16_1_lb"]
    with pytest.raises(KeyError):
        t.column("nothing")
    with pytest.raises(KeyError):
        t.meta_floats("nothing")
    assert t.meta_floats("pic") == [0.65, 0.63, 2.0, 18.0]


# ---- verification against the manifest ----

def _one_byte_changed(folder):
    p = folder / "217f_9_1_pip.csv"
    data = bytearray(p.read_bytes())
    data[-3] = ord("7") if data[-3] != ord("7") else ord("8")
    p.write_bytes(bytes(data))


def _file_removed(folder):
    (folder / "217f_6_3_pir.csv").unlink()


def _file_added(folder):
    (folder / "217f_extra.csv").write_text("a,b\n1,2\n", encoding="utf-8")


def _manifest_removed(folder):
    (folder / pdata.MANIFEST).unlink()


def _manifest_not_json(folder):
    (folder / pdata.MANIFEST).write_text("{not json", encoding="utf-8")


def _manifest_names_a_path(folder):
    spec = json.loads((folder / pdata.MANIFEST).read_text(encoding="utf-8"))
    spec["files"]["../217f_A_lg.csv"] = spec["files"]["217f_A_lg.csv"]
    (folder / pdata.MANIFEST).write_text(json.dumps(spec), encoding="utf-8")


def _other_title(folder):
    pdata.write_manifest(folder, title="MIL-HDBK-217F Notice 1")


@pytest.mark.parametrize("spoil", [_one_byte_changed, _file_removed, _file_added, _manifest_removed,
                                   _manifest_not_json, _manifest_names_a_path, _other_title])
def test_a_folder_that_fails_its_manifest_is_refused(tmp_path, spoil):
    folder = tmp_path / "217f"
    shutil.copytree(pdata.FOLDER, folder)
    assert len(load(folder)) == 40
    spoil(folder)
    with pytest.raises(tables.TableError) as e:
        load(folder)
    assert e.value.code == "E-RP-07" and isinstance(e.value, ValueError)


def test_missing_folder_and_non_csv_files(tmp_path):
    with pytest.raises(tables.TableError):
        load(tmp_path / "nowhere")
    folder = tmp_path / "217f"
    shutil.copytree(pdata.FOLDER, folder)
    (folder / "notes.txt").write_text("not a table", encoding="utf-8")
    assert len(load(folder)) == 40


@pytest.mark.parametrize("text", [
    "# source: x\n# source: y\na,b\n1,2\n",      # a model line repeated
    "# no separator\na,b\n1,2\n",               # a model line without a key
    "a,b\n1,2,3\n",                              # a ragged row
    "a,a\n1,2\n",                                # a column named twice
    "# source: x\n",                             # no header
    'a,b\n"1,2\n',                               # an unclosed quote
])
def test_malformed_tables_are_refused_even_with_a_matching_checksum(tmp_path, text):
    folder = tmp_path / "217f"
    shutil.copytree(pdata.FOLDER, folder)
    (folder / "217f_6_3_pir.csv").write_text(text, encoding="utf-8")
    pdata.write_manifest(folder)
    with pytest.raises(tables.TableError):
        load(folder)


@pytest.mark.parametrize("text,key,fields", [
    # csv's own words ("field larger than field limit (131072)", "',' expected
    # after '\"'") named no line; the reasons are the catalogue's
    ("# source: x\na,b\n1," + "9" * 1_000_000 + "\n", "rp.tables.csv_cell_too_long", {"line": 3, "limit": 131072}),
    ('a,b\n1,2\n"3"x,4\n', "rp.tables.csv_quoting", {"line": 3}),
    ('# source: x\na,b\n"1,2\n', "rp.tables.csv_quoting", {"line": 3}),
    # the line where the quote opens, not the last line the reader took in
    ('a,b\n"1,2\n3,4\n5,6\n', "rp.tables.csv_quoting", {"line": 2}),
    ('# source: x\na,b\n1,"x\ny"z\n3,4\n', "rp.tables.csv_quoting", {"line": 3}),
    ('a,b\n1,"x\ny"\n"3\n# k: v\n4,5\n', "rp.tables.csv_quoting", {"line": 4}),
])
def test_unreadable_csv_is_refused_naming_its_line(tmp_path, text, key, fields):
    folder = tmp_path / "217f"
    shutil.copytree(pdata.FOLDER, folder)
    (folder / "217f_6_3_pir.csv").write_text(text, encoding="utf-8")
    pdata.write_manifest(folder)
    with pytest.raises(tables.TableError) as err:
        load(folder)
    assert str(err.value) == tx("rp.tables.bad_csv").format(table="217f_6_3_pir", reason=tx(key).format(**fields))


# ---- files saved by a spreadsheet tool ----

@pytest.mark.parametrize("marks", ["\ufeff", "\ufeff\ufeff"])
def test_a_leading_byte_order_mark_is_not_part_of_a_table(tmp_path, shipped, marks):
    # One table with model lines before its header, one whose first line is a
    # model line too but which a BOM would turn into a CSV row; and the
    # manifest itself.
    edits = {name: (lambda s: marks + s) for name in ("217f_5_1_ea", "217f_A_lg", "217f_6_3_pir")}
    folder = pdata.copy_folder(tmp_path, edits)
    manifest = folder / pdata.MANIFEST
    manifest.write_text(marks + manifest.read_text(encoding="utf-8"), encoding="utf-8")
    got = load(folder)
    assert (folder / "217f_5_1_ea.csv").read_bytes().startswith(marks.encode("utf-8") + b"# source")
    for name in edits:
        assert got[name].columns == shipped[name].columns
        assert got[name].rows == shipped[name].rows
        assert got[name].meta == shipped[name].meta



# ---- files that are no regular file, or too large; numbers by the cells' rule ----

class _Hung(Exception):
    pass


@pytest.fixture
def no_hang():
    """Fails a test whose load waits (on a pipe no one writes) instead of
    letting it hang the suite: the load answers at once or not at all, so the
    bound is generous."""
    import signal

    def give_up(signum, frame):
        raise _Hung("the load waited on its folder's files")

    previous = signal.signal(signal.SIGALRM, give_up)
    signal.setitimer(signal.ITIMER_REAL, 60.0)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def _fifo(path):
    path.unlink()
    os.mkfifo(path)


def _zero(path):
    path.unlink()
    path.symlink_to("/dev/zero")


def _folder(path):
    path.unlink()
    path.mkdir()


@pytest.mark.parametrize("make,key", [(_fifo, "rp.tables.not_a_file"), (_folder, "rp.tables.not_a_file"),
                                      (_zero, "rp.tables.outside")])   # a device reached through a link
@pytest.mark.parametrize("which", ["217f_6_3_pir.csv", pdata.MANIFEST])
def test_only_regular_files_are_read(tmp_path, no_hang, make, key, which):
    folder = pdata.copy_folder(tmp_path)
    make(folder / which)
    with pytest.raises(tables.TableError) as err:
        load(folder)
    assert str(err.value) == tx(key).format(file=which)


def _outside_copy(folder, name):
    """A link named `name` in the folder to a copy of the file outside it
    (the bytes, and so the checksum, unchanged)."""
    outside = folder.parent / "elsewhere"
    outside.mkdir(exist_ok=True)
    target = outside / name
    shutil.copyfile(folder / name, target)
    (folder / name).unlink()
    (folder / name).symlink_to(target)


def _inside_copy(folder, name):
    """A link named `name` to a copy of the file inside the folder (under a
    name the loader never lists)."""
    target = folder / (name + ".orig")
    (folder / name).rename(target)
    (folder / name).symlink_to(target.name)


@pytest.mark.parametrize("link", [_outside_copy, _inside_copy])
@pytest.mark.parametrize("which", ["217f_6_3_pir.csv", pdata.MANIFEST])
def test_the_folders_files_are_its_own_not_links(tmp_path, link, which):
    # A listed x.csv linked to the system's account list was read and parsed;
    # any link is refused, one that stays inside too: the file is opened by its
    # name in the folder, following none.
    folder = pdata.copy_folder(tmp_path)
    link(folder, which)
    with pytest.raises(tables.TableError) as err:
        load(folder)
    assert str(err.value) == tx("rp.tables.outside").format(file=which)


@pytest.mark.parametrize("manifest", ["../217f_manifest.json", "/etc/217f_manifest.json", "sub/217f_manifest.json",
                                      "..", ".", "", "a\x00b"])
def test_a_manifest_name_leading_out_of_the_folder_is_refused(tmp_path, manifest):
    folder = pdata.copy_folder(tmp_path)
    (folder / "sub").mkdir()
    for place in (tmp_path, folder / "sub"):
        shutil.copyfile(folder / pdata.MANIFEST, place / pdata.MANIFEST)
    with pytest.raises(tables.TableError) as err:
        tables.load(folder, manifest, pdata.TITLE)
    assert str(err.value) == tx("rp.tables.outside").format(file=manifest)


def test_a_folder_reached_through_a_link_is_read(tmp_path, shipped):
    # the folder is the caller's choice; only what lies in it must be its own
    folder = pdata.copy_folder(tmp_path)
    (tmp_path / "via").symlink_to(folder)
    got = load(tmp_path / "via")
    assert {n: (t.columns, t.rows) for n, t in got.items()} == {n: (t.columns, t.rows) for n, t in shipped.items()}


def test_a_file_above_the_cap_is_refused_before_it_is_read(tmp_path, monkeypatch):
    folder = pdata.copy_folder(tmp_path)
    with open(folder / "217f_6_3_pir.csv", "r+b") as f:
        f.truncate(tables.MAX_FILE_BYTES + 1)  # sparse: nothing is written
    read = []
    real_read = os.read

    def counted(fd, n):
        data = real_read(fd, n)
        read.append(len(data))
        return data

    monkeypatch.setattr(tables.os, "read", counted)
    with pytest.raises(tables.TableError) as err:
        load(folder)
    assert str(err.value) == tx("rp.tables.too_large").format(file="217f_6_3_pir.csv",
                                                             size=tables.MAX_FILE_BYTES + 1,
                                                             limit=tables.MAX_FILE_BYTES)
    assert sum(read) < 1 << 20  # the manifest and the tables before it, nothing of the large one


@pytest.mark.parametrize("text", [
    '{"title": "x", "files": ' + "[" * 200_000 + "]" * 200_000 + "}",   # nested beyond Python's reader
    '{"title": "MIL-HDBK-217F Notice 2", "files": {}, "version": NaN}',   # no JSON number
    '{"title": "MIL-HDBK-217F Notice 2", "files": {}, "version": -Infinity}',
])
def test_a_manifest_json_cannot_read_by_the_rule_is_refused(tmp_path, text):
    folder = pdata.copy_folder(tmp_path)
    (folder / pdata.MANIFEST).write_text(text, encoding="utf-8")
    with pytest.raises(tables.TableError) as err:
        load(folder)
    assert str(err.value) == tx("rp.tables.no_manifest").format(folder=str(folder), manifest=pdata.MANIFEST)


@pytest.mark.parametrize("line", ["0.054, 0.3, 2_43", "0.054, 0.3, \uff12.43", "0.054, \u0660.3, 2.43",
                                  "0.054, 0.3, 2.43x", "0.054, 0.3, inf"])
def test_model_line_numbers_follow_the_cells_rule(line):
    t = tables.Table("217f_6_1_pis", ["v"], [], {"pis": line})
    with pytest.raises(tables.TableError) as err:
        t.meta_floats("pis")
    part = next(p for p in line.replace(",", " ").split() if p not in ("0.054", "0.3", "2.43"))
    assert str(err.value) == tx("rp.tables.bad_model_number").format(table="217f_6_1_pis", key="pis", part=part)
    assert tables.Table("t", ["v"], [], {"k": " -1.5e3,\t.5 7. "}).meta_floats("k") == [-1500.0, 0.5, 7.0]


def test_arguments_that_are_no_text_are_named(shipped):
    np = pytest.importorskip("numpy")
    names = np.array(["family", "quality"])
    t = shipped["217f_A_piq"]
    with pytest.raises(TypeError, match="name must be a str"):
        t.column(names)
    with pytest.raises(TypeError, match="key must be a str"):
        t.meta_floats(names)
    with pytest.raises(TypeError, match="name must be a str"):
        engine.Part(values={"power": 0.1}).get(names)
    with pytest.raises(TypeError, match="folder must be"):
        tables.load(np.array([str(pdata.FOLDER)]), pdata.MANIFEST, pdata.TITLE)
    with pytest.raises(TypeError, match="manifest must be a str"):
        tables.load(pdata.FOLDER, np.array([pdata.MANIFEST]), pdata.TITLE)
    with pytest.raises(TypeError, match="title must be a str"):
        tables.load(pdata.FOLDER, pdata.MANIFEST, np.array([pdata.TITLE]))

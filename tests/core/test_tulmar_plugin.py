"""The plug-in object: constants, construction from the verified tables, the
part editor's questions (recomputed from the table files read with the csv
module), model names, and the checking layer's refusals and warnings."""
import math

import pytest

import predict_data as pdata
from quorvel.core.predict import tables
from quorvel.core.predict.engine import PART_STRESS, PARTS_COUNT, Part
from quorvel.core.predict.standards import tulmar
from quorvel.core.predict.standards.tulmar import Tulmar
from quorvel.text import TEXTS, tx
from tulmar_helpers import refused as refusal, std  # noqa: F401 (std is a fixture)


def missing_text(part, std, labels, model=None):
    """The E-RP-03 text naming the given labels, composed independently."""
    if len(labels) == 1:
        fields = labels[0]
    else:
        fields = ", ".join(labels[:-1]) + " " + tx("rp.err.and") + " " + labels[-1]
    return tx("rp.err.missing_fields").format(ref=part.ref, fields=fields, model=model or std._model_name(part))


def names(*fields):
    return [tx("rp.part." + f) for f in fields]


# ---- constants and construction ----

def test_module_constants_and_class_attributes():
    assert (tulmar.CODE, tulmar.TITLE, tulmar.MANIFEST) == ("217F-N2", "MIL-HDBK-217F Notice 2",
                                                           "217f_manifest.json")
    assert tulmar.DATA_DIR == tables.DATA_ROOT / "217f"
    assert tulmar.ENVIRONMENTS == ("GB", "GF", "GM", "NS", "NU", "AIC", "AIF", "AUC", "AUF", "ARW", "SF", "MF",
                                   "ML", "CL")
    assert list(tulmar.SECTIONS.items()) == [("microcircuit", "5.1"), ("diode", "6.1"), ("transistor", "6.3"),
                                             ("resistor", "9.1"), ("capacitor", "10.1"), ("connector", "15.1"),
                                             ("pcb", "16.1")]
    assert tulmar._DIODE_PIS_EXEMPT == {"Transient Suppressor/Varistor", "Current Regulator",
                                        "Voltage Regulator and Voltage Reference (Avalanche and Zener)"}
    assert (Tulmar.code, Tulmar.title, Tulmar.environments) == (tulmar.CODE, tulmar.TITLE, tulmar.ENVIRONMENTS)


def test_load_keeps_the_verified_tables_and_the_parts_count_records(std):
    assert isinstance(std, Tulmar) and len(std.data) == 40
    assert std._lg == pdata.records("217f_A_lg") and std._apiq == pdata.records("217f_A_piq")
    assert std.data["217f_9_1_lb"].records() == pdata.records("217f_9_1_lb")


@pytest.mark.parametrize("data_dir", [None, "", tulmar.DATA_DIR, str(tulmar.DATA_DIR)])
def test_default_and_given_folders(data_dir):
    assert len(Tulmar(data_dir).data) == 40


def test_a_copied_folder_is_read_and_a_spoiled_one_refused(tmp_path):
    folder = pdata.copy_folder(tmp_path, {"217f_6_3_pia": lambda s: s.replace("Switching,.70", "Switching,.75")})
    assert tulmar.load(folder).choices("application")[1] == ("Switching", "Switching")
    assert tulmar.load(folder).data["217f_6_3_pia"].records()[1]["pia"] == ".75"
    (folder / "217f_6_3_pia.csv").write_text("application,pia\n", encoding="utf-8")
    with pytest.raises(tables.TableError) as e:
        tulmar.load(folder)
    assert e.value.code == "E-RP-07"
    with pytest.raises(TypeError):
        Tulmar(b"/tmp")



# ---- folders edited by hand ----

# One part of each model, computed on the shipped tables and on edited copies.
PARTS = [
    Part(ref="P", method=PARTS_COUNT, category="microcircuit", type="Linear", quality="B", values={"years": 1}),
    Part(ref="U", method=PART_STRESS, category="microcircuit", type="MOS Digital", quality="B",
         values={"gates": 500, "pins": 14, "package": "DIP_H", "years": 1}),
    Part(ref="D", method=PART_STRESS, category="diode", type="Switching", quality="JAN",
         values={"stress": 0.5, "contact": "Metallurgically Bonded"}),
    Part(ref="Q", method=PART_STRESS, category="transistor", type="NPN", quality="JAN",
         values={"rated_power": 1.0, "stress": 0.5, "application": "Switching"}),
    Part(ref="R", method=PART_STRESS, category="resistor", style="RN", quality="M",
         values={"power": 0.1, "rated_power": 0.5}),
    Part(ref="C", method=PART_STRESS, category="capacitor", style="CSR", quality="M",
         values={"capacitance": 1.0, "stress": 0.5, "series_resistance": 0.3}),
    Part(ref="J", method=PART_STRESS, category="connector", type="Power", quality="Lower", values={"mating": 1.0}),
    Part(ref="B", method=PART_STRESS, category="pcb", type="Printed Wiring Assembly with PTHs", quality="Lower",
         values={"planes": 4, "holes_wave": 10, "holes_hand": 2}),
]
TABLE_NAMES = sorted(p.stem for p in pdata.FOLDER.glob("*.csv"))


def test_tables_saved_with_a_byte_order_mark_compute_as_the_shipped_ones(std, tmp_path):
    folder = pdata.copy_folder(tmp_path, {name: (lambda s: "\ufeff" + s) for name in TABLE_NAMES})
    edited = tulmar.load(folder)
    for part in PARTS:
        assert edited.compute(part, "GB", 40.0) == std.compute(part, "GB", 40.0)


@pytest.mark.parametrize("name", ["217f_A_lg", "217f_5_1_c2", "217f_9_1_pis", "217f_16_1_piq"])
def test_a_folder_without_a_table_is_refused_naming_it(tmp_path, name):
    folder = pdata.copy_folder(tmp_path)
    (folder / f"{name}.csv").unlink()
    pdata.write_manifest(folder)  # a manifest consistent with the folder
    with pytest.raises(tables.TableError) as e:
        tulmar.load(folder)
    assert e.value.code == "E-RP-07"
    assert str(e.value) == tx("rp.tables.absent").format(folder=str(folder), table=name)


def _swap(old, new):
    return lambda s: s.replace(old, new, 1)


@pytest.mark.parametrize("name,edit,key,fields", [
    # a header cell renamed: the column the models read is gone
    ("217f_5_1_ea", _swap("type,technology", "Type,technology"), "rp.tables.no_column", {"column": "type"}),
    ("217f_A_lg", _swap("family,part_type", "family,parttype"), "rp.tables.no_column", {"column": "part_type"}),
    # a stray line above the header becomes the header
    ("217f_10_1_pisr", lambda s: s.replace("cr_above", "CR band,from,to\ncr_above", 1), "rp.tables.no_column",
     {"column": "cr_above"}),
    # a model line removed or spoiled
    ("217f_5_1_piq", lambda s: "\n".join(l for l in s.split("\n") if not l.startswith("# pil")),
     "rp.tables.no_model_line", {"key": "pil"}),
    ("217f_6_1_pis", lambda s: "\n".join(l for l in s.split("\n") if not l.startswith("# pis")) + "# pis: 1.0, x, 2\n",
     "rp.tables.bad_model_line_numbers", {"key": "pis", "count": 3}),
    ("217f_9_1_pit", lambda s: "\n".join(l for l in s.split("\n") if not l.startswith("# ea.column_2")),
     "rp.tables.no_model_line", {"key": "ea.column_2"}),
    ("217f_10_1_piv", lambda s: "\n".join(l for l in s.split("\n") if not l.startswith("# piv.column_1")),
     "rp.tables.no_model_line", {"key": "piv.column_1"}),
    ("217f_5_1_c2", lambda s: s.replace("# c2.SMT:", "# c2.SMT: x,", 1), "rp.tables.bad_model_line_numbers",
     {"key": "c2.SMT", "count": 2}),
    # a number typed as a word, where a model reads the cell as a number
    ("217f_6_3_lb", _swap("NPN,.00074,2114", "NPN,.00074,two thousand"), "rp.tables.bad_number",
     {"column": "a", "row": 1, "cell": "two thousand"}),
    ("217f_5_1_c1", _swap(',"1,000",', ',"1,000 gates",'), "rp.tables.bad_number",
     {"column": "to", "row": 2, "cell": "1,000 gates"}),
    # no row where a model takes the first or last row
    ("217f_15_1_pik", lambda s: "\n".join(l for l in s.split("\n") if l.startswith(("#", "cycles_above"))) + "\n",
     "rp.tables.no_rows", {}),
    # a stated range reaching absolute zero
    ("217f_9_1_pit", _swap("# stated_range: -55,", "# stated_range: -300,"), "rp.tables.below_absolute_zero",
     {"lo": -300.0}),
])
def test_a_table_that_lacks_what_the_models_read_is_refused_at_load(tmp_path, name, edit, key, fields):
    folder = pdata.copy_folder(tmp_path, {name: edit})
    with pytest.raises(tables.TableError) as e:
        tulmar.load(folder)
    assert str(e.value) == tx(key).format(table=name, **fields)


def _line(key, value):
    """Replace the value of model line `key`."""
    return lambda s: "\n".join(f"# {key}: {value}" if l.startswith(f"# {key}:") else l for l in s.split("\n"))


def _after_header(header, rows):
    return lambda s: s.replace(header + "\n", header + "\n" + rows, 1)


POSITIVE = tx("rp.tables.need.positive")
LG_RN = ("resistor,Fixed Film,RN,0.0012,0.0024,0.0096,0.006,0.0144,0.0048,0.0072,0.012,0.018,0.0168,0.0006,0.0108,"
         "0.0288,0.3")


@pytest.mark.parametrize("name,edit,key,fields", [
    # a factor, base rate or activation energy at or below 0: a rate of 0 or
    # below, or an absurdly small one, would be returned as a success
    ("217f_A_lg", _swap("microcircuit,MOS Digital,,0.012,", "microcircuit,MOS Digital,,-1,"), "rp.tables.not_positive",
     {"column": "GB", "row": 2, "cell": "-1"}),
    ("217f_9_1_piq", _swap("M,1.0", "M,-0.1"), "rp.tables.not_positive", {"column": "piq", "row": 4, "cell": "-0.1"}),
    ("217f_6_3_pia", _swap("Switching,.70", "Switching,-.70"), "rp.tables.not_positive",
     {"column": "pia", "row": 2, "cell": "-.70"}),
    ("217f_6_3_pia", _swap("Switching,.70", "Switching,0"), "rp.tables.not_positive",
     {"column": "pia", "row": 2, "cell": "0"}),
    ("217f_5_1_pie", _swap("GB,0.5", "GB,-0.5"), "rp.tables.not_positive", {"column": "pie", "row": 1, "cell": "-0.5"}),
    ("217f_5_1_pie", _swap("GB,0.5", "GB,0"), "rp.tables.not_positive", {"column": "pie", "row": 1, "cell": "0"}),
    ("217f_6_1_lb", _swap(".0050/Junction", "-.0050/Junction"), "rp.tables.not_positive",
     {"column": "lambda_b", "row": 4, "cell": "-.0050/Junction"}),
    ("217f_10_1_pisr", _swap("0.6,0.8,1.0", "0.6,0.8,0"), "rp.tables.not_positive",
     {"column": "pisr", "row": 2, "cell": "0"}),
    ("217f_5_1_ea", _swap("MOS Digital,mos,digital,0.35", "MOS Digital,mos,digital,0"), "rp.tables.not_positive",
     {"column": "ea", "row": 2, "cell": "0"}),
    ("217f_10_1_pit", _line("ea.column_1", "-40"), "rp.tables.bad_line_value",
     {"key": "ea.column_1", "position": 1, "value": -40.0, "need": POSITIVE}),
    ("217f_9_1_pis", _line("pis.column_2", "0, 2.04"), "rp.tables.bad_line_value",
     {"key": "pis.column_2", "position": 1, "value": 0.0, "need": POSITIVE}),
    # a key given twice: the first row would win whatever the second says
    ("217f_5_1_pie", _after_header("environment,pie", "GB,50\n"), "rp.tables.duplicate_key",
     {"key": "GB", "row": 2, "first": 1}),
    ("217f_9_1_piq", lambda s: s + "M,3.0\n", "rp.tables.duplicate_key", {"key": "M", "row": 7, "first": 4}),
    ("217f_10_1_pit", lambda s: s + "40,1.4,2.0\n", "rp.tables.duplicate_key", {"key": "40", "row": 7, "first": 2}),
    ("217f_A_lg", lambda s: s + LG_RN + "\n", "rp.tables.duplicate_key",
     {"key": ("resistor", "Fixed Film", "RN"), "row": 15, "first": 4}),
    # cells no part can use, which compute would blame on the part
    ("217f_5_1_pie", _swap("GB,0.5", "GB,nan"), "rp.tables.bad_number", {"column": "pie", "row": 1, "cell": "nan"}),
    ("217f_5_1_pie", _swap("GB,0.5", "GB,inf"), "rp.tables.bad_number", {"column": "pie", "row": 1, "cell": "inf"}),
    ("217f_5_1_pie", _swap("GB,0.5", "GB,1_0"), "rp.tables.bad_number", {"column": "pie", "row": 1, "cell": "1_0"}),
    ("217f_5_1_pie", _swap("GB,0.5", "GB,1e999"), "rp.tables.not_positive",
     {"column": "pie", "row": 1, "cell": "1e999"}),
    ("217f_5_1_pie", _swap("GB,0.5", "GB ,0.5"), "rp.tables.bad_key",
     {"column": "environment", "row": 1, "cell": "GB "}),
    ("217f_6_3_pia", _swap("Switching,.70", ",.70"), "rp.tables.bad_key",
     {"column": "application", "row": 2, "cell": ""}),
    ("217f_10_1_lb", _swap("CK,.00099,1,1,2,1", "CK,.00099,1,1,2, 1"), "rp.tables.bad_key",
     {"column": "pisr", "row": 1, "cell": " 1"}),
    ("217f_6_3_pia", lambda s: "\n".join(s.split("\n")[:2]) + "\n", "rp.tables.no_rows", {}),
    # a word is no number of a model line, as it is none of a cell
    ("217f_10_1_pit", _line("ea.column_1", "nan"), "rp.tables.bad_model_line_numbers",
     {"key": "ea.column_1", "count": 1}),
    ("217f_10_1_pit", _line("ea.column_1", "1e308"), "rp.tables.temperature_constant",
     {"where": tx("rp.tables.where_line").format(key="ea.column_1"), "value": 1e308, "lo": -55.0, "hi": 150.0}),
    ("217f_6_1_a", _swap("Switching,3091", "Switching,1e308"), "rp.tables.temperature_constant",
     {"where": tx("rp.tables.where_cell").format(column="a", row=2), "value": 1e308, "lo": -55.0, "hi": 200.0}),
    # ranges written backwards refuse every temperature or band value
    ("217f_9_1_pit", _line("stated_range", "175, -55"), "rp.tables.bad_range",
     {"key": "stated_range", "lo": 175.0, "hi": -55.0}),
    ("217f_15_1_pit", _line("printed_range", "200, 0"), "rp.tables.bad_range",
     {"key": "printed_range", "lo": 200.0, "hi": 0.0}),
    ("217f_15_1_pik", _swap(".05,.5,1.5", ".5,.05,1.5"), "rp.tables.bad_band", {"row": 2, "lo": 0.5, "hi": 0.05}),
    ("217f_5_1_c1", _swap('mos,digital,101,"1,000"', 'mos,digital,"1,001","1,000"'), "rp.tables.bad_band",
     {"row": 7, "lo": 1001.0, "hi": 1000.0}),
    # model lines read by the cells' rule: no underscore (2_43 read 243 and
    # gave diode D1 6.6e-76 for 1.73e-3), no look-alike digits, as many
    # numbers as the model reads and not one more
    ("217f_6_1_pis", _line("pis", "0.054, 0.3, 2_43"), "rp.tables.bad_model_line_numbers", {"key": "pis", "count": 3}),
    ("217f_6_1_pis", _line("pis", "0.054, 0.3, \uff12.43"), "rp.tables.bad_model_line_numbers",
     {"key": "pis", "count": 3}),
    ("217f_6_1_pis", _line("pis", "0.054, 0.3, \u0662.43"), "rp.tables.bad_model_line_numbers",
     {"key": "pis", "count": 3}),
    ("217f_9_1_pit", _line("stated_range", "-55, 175, 300"), "rp.tables.bad_model_line_numbers",
     {"key": "stated_range", "count": 2}),
    ("217f_15_1_pit", _line("ea", "0.2, 0.3"), "rp.tables.bad_model_line_numbers", {"key": "ea", "count": 1}),
    ("217f_10_1_pit", _line("ea.column_1", "0_1"), "rp.tables.bad_model_line_numbers",
     {"key": "ea.column_1", "count": 1}),
    # band edges and plain-number cells by the same rule; thousands groups
    # only where a band edge prints them
    ("217f_5_1_c1", _swap('mos,digital,101,"1,000"', 'mos,digital,101,"1_000"'), "rp.tables.bad_number",
     {"column": "to", "row": 7, "cell": "1_000"}),
    ("217f_5_1_c1", _swap('mos,digital,101,"1,000"', 'mos,digital,101,"10,00"'), "rp.tables.bad_number",
     {"column": "to", "row": 7, "cell": "10,00"}),
    ("217f_6_1_a", _swap("Switching,3091", "Switching,3_091"), "rp.tables.bad_number",
     {"column": "a", "row": 2, "cell": "3_091"}),
    # a band given twice (the later row is never read)
    ("217f_15_1_pik", _swap(".05,.5,1.5", ".05,.5,1.5\n0.05,0.5,9"), "rp.tables.duplicate_band",
     {"row": 3, "first": 2, "lo": 0.05, "hi": 0.5}),
    ("217f_10_1_pisr", _swap("0.8,,.66", "0.8,,.66\n0.8,,.7"), "rp.tables.duplicate_band",
     {"row": 2, "first": 1, "lo": 0.8, "hi": float("inf")}),
    ("217f_5_1_c1", _swap('mos,digital,101,"1,000",.020', 'mos,digital,101,"1,000",.020\nmos,digital,101,1000,.03'),
     "rp.tables.duplicate_band", {"row": 8, "first": 7, "lo": 101.0, "hi": 1000.0}),
    # a key with an invisible character no typed value matches
    ("217f_5_1_pie", _swap("GB,0.5", "G\ufeffB,0.5"), "rp.tables.bad_key",
     {"column": "environment", "row": 1, "cell": "G\ufeffB"}),
    ("217f_6_3_pia", _swap("Switching,.70", "\ufeffSwitching,.70"), "rp.tables.bad_key",
     {"column": "application", "row": 2, "cell": "\ufeffSwitching"}),
    # a capacitor style's pisr: 1 or a note, never another number; its column
    # cells name a column by its number
    ("217f_10_1_lb", _swap("CK,.00099,1,1,2,1", "CK,.00099,1,1,2,0"), "rp.tables.bad_pisr", {"row": 1, "cell": "0"}),
    ("217f_10_1_lb", _swap("CK,.00099,1,1,2,1", "CK,.00099,1,1,2,1.0"), "rp.tables.bad_pisr",
     {"row": 1, "cell": "1.0"}),
    ("217f_10_1_lb", _swap("CK,.00099,1,1,2,1", "CK,.00099,one,1,2,1"), "rp.tables.bad_column_number",
     {"column": "pit_column", "row": 1, "cell": "one", "lines": "217f_10_1_pit"}),
])
def test_table_data_no_part_can_use_is_refused_at_load(tmp_path, name, edit, key, fields):
    folder = pdata.copy_folder(tmp_path, {name: edit})
    with pytest.raises(tables.TableError) as e:
        tulmar.load(folder)
    assert e.value.code == "E-RP-07"
    assert str(e.value) == tx(key).format(table=name, **fields)


@pytest.mark.parametrize("name,edit", [
    ("217f_6_1_pis", _line("pis", "0.054, 0, 2.43")),       # a stress knee at 0
    ("217f_16_1_lb", _line("pic", "0.65, 0.63, 0, 18")),     # piC above 1.0 from the first plane
    ("217f_5_1_piq", _line("pil", "0.01, 0, 0, 2")),         # a learning factor constant in the years
    ("217f_15_1_pik", _swap("0,.05,1.0", ",.05,1.0")),       # a band open below
    ("217f_5_1_pie", _swap("GB,0.5", "GB,N/A")),             # an environment printing no pi-E
    ("217f_9_1_pit", lambda s: s + "0,0.5,0.8\n"),           # a printed row at 0 degrees C
    ("217f_10_1_lb", _swap("CK,.00099,1,1,2,1", "CK,.00099,1,1,2,R dependent")),  # a note in pisr
    ("217f_15_1_pik", _swap(".05,.5,1.5", ".05,.5,1.5\n.05,1,9")),  # overlapping bands: the first holds
])
def test_zero_edges_and_cells_without_a_number_stay_allowed(tmp_path, name, edit):
    assert len(tulmar.load(pdata.copy_folder(tmp_path, {name: edit})).data) == 40


# ---- pickling and copies ----

def test_the_plug_in_pickles_and_copies_by_its_table_folder(std, tmp_path):
    import copy
    import pickle

    folder = pdata.copy_folder(tmp_path, {"217f_6_3_pia": lambda s: s.replace("Switching,.70", "Switching,.75")})
    edited = tulmar.load(str(folder))
    transistor = PARTS[3]
    assert edited.compute(transistor, "GB", 40.0) != std.compute(transistor, "GB", 40.0)
    for other in (pickle.loads(pickle.dumps(edited)), copy.deepcopy(edited), copy.copy(edited),
                  pickle.loads(pickle.dumps([edited, edited]))[1]):
        assert isinstance(other, Tulmar) and other is not edited
        assert [other.compute(p, "GB", 40.0) for p in PARTS] == [edited.compute(p, "GB", 40.0) for p in PARTS]
    default = pickle.loads(pickle.dumps(std))
    assert [default.compute(p, "GB", 40.0) for p in PARTS] == [std.compute(p, "GB", 40.0) for p in PARTS]
    # the folder travels as given (None for the default one), not the tables
    assert len(pickle.dumps(std)) < 300 and pickle.loads(pickle.dumps(edited)).data.keys() == edited.data.keys()
    # a folder spoiled since pickling is refused when the copy is built
    (folder / "217f_6_3_pia.csv").write_text("application,pia\n", encoding="utf-8")
    with pytest.raises(tables.TableError):
        pickle.loads(pickle.dumps(edited))


# ---- editor questions ----

def first_seen(values):
    out = []
    for v in values:
        if v not in out:
            out.append(v)
    return out


LG = pdata.records("217f_A_lg")
APIQ = pdata.records("217f_A_piq")
FAMILIES = first_seen(r["family"] for r in LG)
QUALITY_TABLES = dict(zip(tulmar.SECTIONS, ["217f_5_1_piq", "217f_6_1_piq", "217f_6_3_piq", "217f_9_1_piq",
                                            "217f_10_1_piq", "217f_15_1_piq", "217f_16_1_piq"]))


def test_categories(std):
    assert std.categories(PART_STRESS) == list(tulmar.SECTIONS)
    assert FAMILIES == ["microcircuit", "diode", "resistor", "capacitor", "transistor", "inductor", "connector",
                        "switch"]
    for method in (PARTS_COUNT, "another method", None):
        assert std.categories(method) == FAMILIES


@pytest.mark.parametrize("family", FAMILIES + ["unknown"])
def test_parts_count_answers_per_family(std, family):
    types = first_seen(r["part_type"] for r in LG if r["family"] == family)
    assert std.types(PARTS_COUNT, family) == types
    for t in types:
        assert std.styles(PARTS_COUNT, family, t) == [r["style"] for r in LG
                                                     if r["family"] == family and r["part_type"] == t and r["style"]]
    rows = [r for r in APIQ if r["family"] == family]
    numbered = [r["quality"] for r in rows if tulmar.num(r["piq"]) is not None]
    assert std.qualities(PARTS_COUNT, family) == (numbered or (["N/A"] if rows else []))


def test_parts_count_lists_the_edge_cases_of_the_tables(std):
    assert std.styles(PARTS_COUNT, "resistor", "Fixed Film") == ["RN", "RL"]
    assert std.styles(PARTS_COUNT, "resistor", "Wirewound") == []
    assert std.qualities(PARTS_COUNT, "inductor") == ["N/A"]
    assert std.qualities(PARTS_COUNT, "switch") == []
    assert "Commercial" not in std.qualities(PARTS_COUNT, "microcircuit")


TYPE_COLUMNS = {"microcircuit": ("217f_5_1_ea", "type"), "diode": ("217f_6_1_lb", "type"),
                "transistor": ("217f_6_3_lb", "type"), "connector": ("217f_15_1_lb", "description"),
                "pcb": ("217f_16_1_lb", "technology")}
STYLE_COLUMNS = {"resistor": "217f_9_1_lb", "capacitor": "217f_10_1_lb"}


@pytest.mark.parametrize("method", [PART_STRESS, "another method"])
@pytest.mark.parametrize("category", list(tulmar.SECTIONS) + ["inductor", ""])
def test_part_stress_answers_per_category(std, method, category):
    expected_types = pdata.column(*TYPE_COLUMNS[category]) if category in TYPE_COLUMNS else []
    assert std.types(method, category) == expected_types
    expected_styles = pdata.column(STYLE_COLUMNS[category], "style") if category in STYLE_COLUMNS else []
    assert std.styles(method, category) == expected_styles
    assert std.styles(method, category, "any type") == expected_styles
    expected_q = pdata.column(QUALITY_TABLES[category], "quality") if category in QUALITY_TABLES else []
    assert std.qualities(method, category) == expected_q


def test_choices(std):
    columns, _, meta = pdata.read("217f_5_1_c2")
    assert std.choices("package") == [(p, meta.get("label." + p, p)) for p in columns[1:]]
    assert ("SMT", "SMT") in std.choices("package", "microcircuit")
    assert std.choices("application") == [(a, a) for a in pdata.column("217f_6_3_pia", "application")]
    assert std.choices("contact") == [(c, c) for c in pdata.column("217f_6_1_pic", "contact")]
    assert std.choices("quality") == [] and std.choices("nothing") == []


CAP_PISR = {r["style"]: r["pisr"] for r in pdata.records("217f_10_1_lb")}


@pytest.mark.parametrize("method,category,type_,style,expected", [
    (PARTS_COUNT, "microcircuit", "", "", ["category", "type", "style", "quality", "years"]),
    (PARTS_COUNT, "resistor", "", "", ["category", "type", "style", "quality"]),
    (PART_STRESS, "microcircuit", "", "",
     ["category", "type", "quality", "temperature", "gates", "pins", "package", "years"]),
    (PART_STRESS, "diode", "Switching", "", ["category", "type", "quality", "temperature", "stress", "contact"]),
    (PART_STRESS, "transistor", "", "",
     ["category", "type", "quality", "temperature", "rated_power", "stress", "application"]),
    (PART_STRESS, "resistor", "", "",
     ["category", "style", "quality", "temperature", "power", "rated_power", "stress"]),
    (PART_STRESS, "capacitor", "", "CK", ["category", "style", "quality", "temperature", "capacitance", "stress"]),
    (PART_STRESS, "capacitor", "", "CSR",
     ["category", "style", "quality", "temperature", "capacitance", "stress", "series_resistance"]),
    (PART_STRESS, "capacitor", "", "unknown style",
     ["category", "style", "quality", "temperature", "capacitance", "stress"]),
    (PART_STRESS, "connector", "", "", ["category", "type", "quality", "temperature", "mating"]),
    (PART_STRESS, "pcb", "", "", ["category", "type", "quality", "planes", "holes_wave", "holes_hand"]),
    ("another method", "inductor", "", "", ["category"]),
])
def test_fields(std, method, category, type_, style, expected):
    assert std.fields(method, category, type_, style) == expected


def test_fields_follow_the_diode_exemption_and_the_capacitor_resistance_column(std):
    for t in pdata.column("217f_6_1_lb", "type"):
        has_stress = "stress" in std.fields(PART_STRESS, "diode", t)
        assert has_stress == (t not in tulmar._DIODE_PIS_EXEMPT), t
    for style, pisr in CAP_PISR.items():
        assert ("series_resistance" in std.fields(PART_STRESS, "capacitor", "", style)) == (pisr != "1"), style


def test_stated_range_and_model_labels(std):
    tables_of = {"microcircuit": "217f_5_1_ea", "diode": "217f_6_1_a", "transistor": "217f_6_3_lb",
                 "resistor": "217f_9_1_pit", "capacitor": "217f_10_1_pit", "connector": "217f_15_1_pit"}
    for category, name in tables_of.items():
        assert std.stated_range(category) == tuple(pdata.floats(name, "stated_range"))
        lo, hi = std.stated_range(category)
        plo, phi = pdata.floats(name, "printed_range")
        assert lo < plo < phi < hi
    assert std.stated_range("pcb") is None and std.stated_range("inductor") is None
    assert [Tulmar._model(c) for c in tulmar.SECTIONS] == ["§5.1", "§6.1", "§6.3", "§9.1", "§10.1", "§15.1",
                                                          "§16.1"]
    assert Tulmar._model("resistor") == "§9.1" and Tulmar._model("inductor") == "§A"


def test_model_names(std, monkeypatch):
    assert std._model_name(Part(method=PARTS_COUNT, category="resistor")) == \
        tx("rp.err.model_pc").format(method="parts count")
    assert std._model_name(Part(method=PART_STRESS, category="inductor")) == \
        tx("rp.err.model_any").format(method="part stress")
    assert std._model_name(Part(method=PART_STRESS, category="resistor")) == \
        tx("rp.err.model_ps").format(cat="resistor", section="9.1")
    # A name whose second letter is a capital stays as written.
    assert std._model_name(Part(method=PART_STRESS, category="pcb")) == \
        tx("rp.err.model_ps").format(cat="PCB", section="16.1")
    # Without a catalogue name the category text itself is used.
    monkeypatch.delitem(TEXTS["en"], "rp.cat.connector")
    assert std._model_name(Part(method=PART_STRESS, category="connector")) == \
        tx("rp.err.model_ps").format(cat="connector", section="15.1")
    monkeypatch.setitem(TEXTS["en"], "rp.cat.diode", "X")
    assert std._model_name(Part(method=PART_STRESS, category="diode")).startswith("X")


# ---- the missing-fields refusal ----

@pytest.mark.parametrize("fields", [["power"], ["power", "stress"], ["category", "type", "quality"]])
def test_refuse_missing_joins_the_labels(std, fields):
    part = Part(ref="R7", method=PART_STRESS, category="resistor")
    code, text = refusal(std._refuse_missing, part, fields)
    assert code == "E-RP-03" and text == missing_text(part, std, names(*fields))


def test_refuse_missing_puts_ready_labels_first(std):
    part = Part(ref="U2", method=PARTS_COUNT, category="microcircuit")
    code, text = refusal(std._refuse_missing, part, ["quality"], ["λg (CL)"])
    assert text == missing_text(part, std, ["λg (CL)"] + names("quality"))
    assert refusal(std._refuse_missing, part, [], ["λg (CL)"])[1] == missing_text(part, std, ["λg (CL)"])


# ---- the up-front check ----

def pc(**kw):
    return Part(ref="X1", method=PARTS_COUNT, **kw)


def ps(values=None, **kw):
    return Part(ref="X2", method=PART_STRESS, values=values or {}, **kw)


@pytest.mark.parametrize("part,named", [
    (pc(), ["category", "type", "quality"]),
    (pc(quality="B"), ["category", "type"]),
    (pc(category="microcircuit", type="Linear"), ["quality"]),
    (pc(category="inductor", type="Fixed Coil"), None),           # every level prints no pi-Q
    (pc(category="switch", type="Toggle"), None),                 # no quality rows at all
    (pc(category="resistor", type="Fixed Film", quality="M"), None),   # a blank style is never asked
    (pc(category="resistor", quality="M", values={"years": "x"}), ["type"]),
    (ps(), ["category"]),
    (ps(category="inductor"), None),                              # refused later by compute
    (ps(category="resistor", style="RN", quality="M", values={"power": 0.1, "stress": 0.5}), None),
    (ps(category="resistor", style="RN", quality="M", values={"power": 0.1}), ["rated_power"]),
    (ps(category="resistor"), ["style", "quality", "power", "rated_power"]),
    (ps(category="pcb", type="Printed Wiring Assembly with PTHs", quality="Lower",
        values={"holes_wave": 10, "holes_hand": 0}), ["planes"]),
    (ps(category="pcb", type="Discrete Wiring with Electroless Deposited PTH", quality="Lower",
        values={"holes_wave": 10, "holes_hand": 0}), None),
    (ps(category="pcb", quality="Lower", values={"holes_wave": 10, "holes_hand": 0}), ["type", "planes"]),
    (ps(category="diode", type="Current Regulator", quality="JAN", values={"contact": "x"}), None),
    (ps(category="diode", type="Switching", quality="JAN", values={"contact": "x"}), ["stress"]),
    (ps(category="microcircuit", type="MOS Digital", quality="B",
        values={"gates": "12", "pins": 0, "package": "SMT"}), None),
    (ps(category="microcircuit", type="MOS Digital", quality="B",
        values={"gates": "12 V", "pins": "abc", "package": "SMT"}), ["gates", "pins"]),
    (ps(category="microcircuit", type="MOS Digital", quality="B",
        values={"gates": "   ", "pins": " 14 ", "package": ""}), ["gates", "package"]),
    (ps(category="microcircuit", type="MOS Digital", quality="B",
        values={"gates": " inf", "pins": "NaN", "package": "   "}), None),
    (ps(category="capacitor", style="CSR", quality="M", values={"capacitance": 1, "stress": 0.5}),
     ["series_resistance"]),
    (ps(category="connector", type="Power", quality="Lower", values={"mating": [1]}), ["mating"]),
])
def test_check_inputs(std, part, named):
    if named is None:
        assert std._check_inputs(part) is None
    else:
        code, text = refusal(std._check_inputs, part)
        assert code == "E-RP-03" and text == missing_text(part, std, names(*named))


def test_check_inputs_never_names_the_temperature_or_the_years(std):
    part = ps(category="microcircuit", type="MOS Digital", quality="B",
              values={"gates": 10, "pins": 14, "package": "SMT", "years": ""})
    assert std._check_inputs(part) is None


# ---- the readers ----

def test_need_and_num(std):
    part = ps(category="resistor", values={"power": " 0.25 ", "stress": "0.5 W", "package": "", "pins": 0})
    assert std._need(part, "power", "§9.1") == " 0.25 "
    assert std._num(part, "power", "§9.1") == 0.25 and std._num(part, "pins", "§5.1") == 0.0
    for name in ("stress", "package", "capacitance"):
        code, text = refusal(std._num, part, name, "§9.1")
        assert text == missing_text(part, std, names(name))
    assert refusal(std._need, part, "package", "§5.1")[0] == "E-RP-03"


@pytest.mark.parametrize("category", ["microcircuit", "diode", "transistor", "resistor", "capacitor", "connector"])
def test_temperature_ranges(std, category):
    lo, hi = std.stated_range(category)
    table = {"microcircuit": "217f_5_1_ea", "diode": "217f_6_1_a", "transistor": "217f_6_3_lb",
             "resistor": "217f_9_1_pit", "capacitor": "217f_10_1_pit", "connector": "217f_15_1_pit"}[category]
    plo, phi = pdata.floats(table, "printed_range")
    part = ps(category=category)
    for t, warned in [(lo, True), (hi, True), (plo, False), (phi, False), ((plo + phi) / 2, False),
                      ((lo + plo) / 2, True), ((phi + hi) / 2, True)]:
        warn = ["earlier"]
        assert std._temperature(part, t, category, warn) == t
        extra = [tx("rp.warn.extrapolated").format(ref="X2", factor="πT")] if warned else []
        assert warn == ["earlier"] + extra, t
    for t in (lo - 1e-9, hi + 0.5, math.nan, math.inf, -math.inf):
        warn = []
        code, text = refusal(std._temperature, part, t, category, warn)
        assert code == "E-RP-02" and warn == []
        assert text == tx("rp.err.temperature_range").format(t=format(t, "g"), ref="X2", lo=format(lo, "g"),
                                                              hi=format(hi, "g"))


def test_temperature_messages_use_the_general_format(std):
    code, text = refusal(std._temperature, ps(category="diode"), 1e6, "diode", [])
    assert text == tx("rp.err.temperature_range").format(t="1e+06", ref="X2", lo="-55", hi="200")


def test_temperature_without_a_caller_value_reads_the_part(std):
    # The part's own temperature, typed as text or a number, goes through the
    # same range checks; blank or not a number is refused naming it.
    warn = []
    assert std._temperature(ps(category="diode", temperature="180"), None, "diode", warn) == 180.0
    assert len(warn) == 1
    assert std._temperature(ps(category="diode", temperature=30), None, "diode", []) == 30.0
    assert refusal(std._temperature, ps(category="diode", temperature=300), None, "diode", [])[0] == "E-RP-02"
    for typed in (None, "", "hot"):
        part = ps(category="diode", temperature=typed)
        code, text = refusal(std._temperature, part, None, "diode", [])
        assert code == "E-RP-03" and text == missing_text(part, std, names("temperature"))


@pytest.mark.parametrize("s,ok", [(0, True), (1, True), (0.5, True), (1.0000001, False), (-0.0001, False),
                                  (math.nan, False), (math.inf, False), (-math.inf, False)])
def test_stress(s, ok):
    part = ps()
    if ok:
        assert Tulmar._stress(part, s) == s
    else:
        code, text = refusal(Tulmar._stress, part, s)
        assert code == "E-RP-01" and text == tx("rp.err.stress_range").format(s=format(s, "g"), ref="X2")


def test_row_q_e_and_cap_row(std):
    part = ps(category="diode", quality="JANTX", values={"contact": "metallurgically bonded"})
    assert std._row("217f_6_1_pic", "contact", "Metallurgically Bonded", part, "contact", "§6.1")["pic"] == "1.0"
    for value in ("metallurgically bonded", " Metallurgically Bonded", "Metallurgically Bonded "):
        code, text = refusal(std._row, "217f_6_1_pic", "contact", value, part, "contact", "§6.1")
        assert text == missing_text(part, std, names("contact"))
    assert std._q("217f_6_1_piq", part, "§6.1") == 1.0
    assert refusal(std._q, "217f_6_1_piq", ps(quality="jantx"), "§6.1")[1] == \
        missing_text(ps(), std, names("quality"))
    assert std._e("217f_6_1_pie", "NS") == tulmar.num(pdata.records("217f_6_1_pie")[3]["pie"])
    assert std._e("217f_6_1_pie", "XX") is None
    assert std._cap_row("CSR")["pisr"] == CAP_PISR["CSR"]
    assert std._cap_row("csr") is None and std._cap_row("csr", True) is None

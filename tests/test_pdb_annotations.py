"""DBREF, DBREF1/DBREF2, SEQADV, SEQRES, MODRES and SSBOND records through py_io.load."""
import gzip
import re

import pytest

import corvane_connector as cc

io = cc.py_io

SEQ12 = ["MET", "ALA", "GLY", "LYS", "LEU", "VAL", "ILE", "PHE", "TRP", "SER", "THR", "ASN"]


# ---------------------------------------------------------------------------------------
# Record builders (fixed PDB columns)


def atom(serial, resname, chain, resseq, name="CA", icode=" ", het=False, element="C", alt=" "):
    rec = "HETATM" if het else "ATOM  "
    return (
        f"{rec}{serial:5d} {' ' + name:<4}{alt}{resname:>3} {chain}{resseq:4d}{icode}   "
        f"{float(serial):8.3f}{0.0:8.3f}{0.0:8.3f}{1.0:6.2f}{10.0:6.2f}          {element:>2}  "
    )


def residues(names, chain="A"):
    return [atom(i, n, chain, i) for i, n in enumerate(names, start=1)]


def seqres(names, chain="A", count=None, serials=None, per_line=13):
    rows = [names[i : i + per_line] for i in range(0, len(names), per_line)]
    if not isinstance(count, list):
        count = [len(names) if count is None else count] * len(rows)
    serials = serials or list(range(1, len(rows) + 1))
    return [
        f"SEQRES {s:3d} {chain} {c:4d}  " + " ".join(f"{n:>3}" for n in row)
        for s, c, row in zip(serials, count, rows)
    ]


def dbref(chain, begin, end):
    return (
        f"DBREF  TEST {chain} {begin:4d}  {end:4d}  {'UNP':<6} {'P00001':<8} {'TEST_HUMAN':<12} "
        f"{begin:5d}  {end:5d} "
    )


def dbref1(chain, begin, end, code="TEST_HUMAN"):
    return f"DBREF1 TEST {chain} {begin:4d}  {end:4d}  {'UNP':<6}{'':15}{code:<20}"


def dbref2(chain, begin, end, accession="A0A000"):
    return f"DBREF2 TEST {chain}{'':5}{accession:<22}{'':5}{begin:10d}  {end:10d}"


def seqadv(chain, resname, seq, db=None, comment="EXPRESSION TAG"):
    dbpart = f"{db[0]:<3} {db[1]:5d}" if db else " " * 9
    return f"SEQADV TEST {resname:<3} {chain} {seq:4d}  {'UNP':<4} {'P00001':<9} {dbpart} {comment}"


def modres(chain, resname, seq, std, comment="MODIFIED"):
    return f"MODRES TEST {resname:<3} {chain} {seq:4d}  {std:<3}  {comment}"


def ssbond(chain1, seq1, chain2, seq2):
    return f"SSBOND   1 CYS {chain1} {seq1:4d}    CYS {chain2} {seq2:4d} "


def write(tmp_path, lines):
    path = tmp_path / "t.pdb"
    path.write_text("\n".join(lines) + "\nEND\n", encoding="utf-8")
    return path


def read(tmp_path, lines):
    """(structure or None, list of rendered texts): warnings, or the texts of a failed read."""
    path = write(tmp_path, lines)
    try:
        pdb = io.load(str(path))
    except OSError as e:
        return None, [str(e)]
    return pdb, pdb.parse_warnings


def reported(texts, level, short, long):
    return any(f"{level}: {short}\n" in t and long in t for t in texts)


CHAIN10 = residues(SEQ12[:10])


# ---------------------------------------------------------------------------------------
# Every message, at its level


MESSAGES = [
    (
        "solitary DBREF2",
        [dbref2("A", 1, 10)] + CHAIN10,
        "BreakingError", "Solitary DBREF2",
        "Could not find the DBREF1 record fitting to this DBREF2 with chain id 'A'",
    ),
    (
        "SEQADV before its DBREF",
        [seqadv("A", "GLY", 0), dbref("A", 1, 10)] + CHAIN10,
        "StrictWarning", "Sequence Difference Database not found",
        "For this sequence difference (chain: A) the corresponding database definition (DBREF) "
        "was not found, make sure the DBREF is located before the SEQADV",
    ),
    (
        "DBREF1 without DBREF2",
        [dbref1("A", 1, 10)] + CHAIN10,
        "StrictWarning", "Solitary DBREF1 definition",
        "The complementary DBREF2 was not found for this DBREF1 definition. For chain id 'A'. "
        "For database 'UNP' with ID code 'TEST_HUMAN'.",
    ),
    (
        "serials 1, 2, 4",
        [dbref("A", 1, 30)] + seqres(SEQ12 * 2 + SEQ12[:6], serials=[1, 2, 4])
        + residues((SEQ12 * 3)[:30]),
        "StrictWarning", "SEQRES serial number invalid",
        'The serial number for SEQRES chain "A" with number "4" does not follow sequentially '
        "from the previous row.",
    ),
    (
        "counts 10, 10, 9",
        [dbref("A", 1, 10)] + seqres(SEQ12 * 2 + SEQ12[:6], count=[10, 10, 9])
        + residues((SEQ12 * 3)[:30]),
        "StrictWarning", "SEQRES residue total invalid",
        'The residue total for SEQRES chain "A" with number "3" does not match the total on '
        "the first row for this chain.",
    ),
    (
        "count field against the names",
        [dbref("A", 1, 10)] + seqres(SEQ12[:10], count=11) + CHAIN10,
        "LooseWarning", "SEQRES residue total invalid",
        'The residue total for SEQRES chain "A" does not match the total residues found in the '
        "seqres records.",
    ),
    (
        "DBREF range against the count",
        [dbref("A", 1, 9)] + seqres(SEQ12[:10]) + CHAIN10,
        "LooseWarning", "SEQRES residue total invalid",
        'The residue total (10) for SEQRES chain "A" does not match the total residues found in '
        "the dbref record (9).",
    ),
    (
        "conformers of two names",
        [dbref("A", 1, 10)] + seqres(SEQ12[:10]) + CHAIN10[:2]
        + [atom(3, "GLY", "A", 3, alt="A"), atom(11, "ALA", "A", 3, alt="B")] + CHAIN10[3:],
        "LooseWarning", "Multiple residues in SEQRES validation",
        "The residue index 3 in chain A has no conformers or multiple with different names. The "
        "program cannot validate the SEQRES record in this way.",
    ),
    (
        "insertion code breaks the numbering",
        [dbref("A", 1, 4)] + seqres(SEQ12[:4])
        + [atom(1, "MET", "A", 1), atom(2, "ALA", "A", 2), atom(3, "SER", "A", 2, icode="A"),
           atom(4, "GLY", "A", 3), atom(5, "LYS", "A", 4)],
        "LooseWarning", "Chain residue invalid",
        'The residue index 2 value "Some("SER")" for Chain "A" is not sequentially increasing, '
        "value expected: 3.",
    ),
    (
        "chain longer than the sequence",
        [dbref("A", 1, 10)] + seqres(SEQ12[:10]) + residues(SEQ12[:11]),
        "LooseWarning", "SEQRES residue total invalid",
        'The residue total (10) for SEQRES chain "A" does not match the total residues found in '
        "the chain (11).",
    ),
    (
        "MODRES chain absent",
        CHAIN10 + [modres("Z", "MSE", 1, "MET")],
        "InvalidatingError", "Modified residue could not be found",
        "The chain presented in this MODRES record could not be found in the PDB file.",
    ),
    (
        "MODRES residue absent",
        CHAIN10 + [modres("A", "MSE", 500, "MET")],
        "InvalidatingError", "Modified residue could not be found",
        "The residue presented in this MODRES record could not be found in the specified chain "
        "in the PDB file.",
    ),
    (
        "MODRES on a residue of another name",
        CHAIN10 + [modres("A", "MSE", 1, "MET")],
        "InvalidatingError", "Modified residue could not be found",
        "The residue presented in this MODRES record could not be found in the specified "
        "residue in the PDB file.",
    ),
    (
        "MODRES standard name not ASCII",
        CHAIN10 + [modres("A", "MET", 1, "MÉ")],
        "InvalidatingError", "Invalid characters",
        "New modification has invalid characters for standard conformer name, conformer: "
        '("MET", None), standard name "MÉ"',
    ),
    (
        "MODRES comment not ASCII",
        CHAIN10 + [atom(11, "ALA", "A", 2, name="CB", alt="B")]
        + [modres("A", "ALA", 2, "ALA", comment="café")],
        "InvalidatingError", "Invalid characters",
        'New modification has invalid characters in the comment, conformer: ("ALA", Some("B")), '
        'comment "café"',
    ),
    (
        "SSBOND partner without SG",
        [atom(1, "CYS", "A", 6, name="SG", element="S"), atom(2, "CYS", "A", 127)]
        + [ssbond("A", 6, "A", 127)],
        "InvalidatingError", "Could not find a bond partner",
        "One of the atoms could not be found while parsing a disulfide bond.",
    ),
]


@pytest.mark.parametrize(
    "lines, level, short, long", [m[1:] for m in MESSAGES], ids=[m[0] for m in MESSAGES]
)
def test_each_message_at_its_level(tmp_path, lines, level, short, long):
    pdb, texts = read(tmp_path, lines)
    assert reported(texts, level, short, long), texts
    # The Python layer reads with the loosest strictness: only Loose warnings let it pass.
    assert (pdb is not None) == (level == "LooseWarning")


def test_problems_do_not_end_the_read_early(tmp_path):
    lines = [dbref2("A", 1, 10)] + CHAIN10 + [modres("Z", "MSE", 1, "MET"), ssbond("A", 1, "A", 2)]
    _, (text,) = read(tmp_path, lines)
    for short in ["Solitary DBREF2", "Modified residue could not be found",
                  "Could not find a bond partner"]:
        assert short in text


def test_serial_and_count_faults_reported_once_per_record(tmp_path):
    lines = (
        [dbref("A", 1, 39)]
        + seqres(SEQ12 * 3 + SEQ12[:3], serials=[1, 2, 4, 5], count=[39, 39, 38, 39], per_line=10)
        + residues((SEQ12 * 4)[:39])
    )
    _, texts = read(tmp_path, lines)
    (text,) = texts
    assert text.count("StrictWarning: SEQRES serial number invalid") == 2
    assert '"4" does not follow' in text and '"5" does not follow' in text
    assert text.count("does not match the total on the first row") == 1
    assert '"4" does not match the total on the first row' in text


# ---------------------------------------------------------------------------------------
# SEQRES walk: residues the coordinates lack


def names_of(pdb, model=0):
    return [(r.serial_number, r.name, len(r.atoms)) for r in pdb.models[model].chains[0].residues]


def test_seqres_tail_becomes_atomless_residues(tmp_path):
    pdb, warnings = read(tmp_path, [dbref("A", 1, 12)] + seqres(SEQ12) + CHAIN10)
    assert warnings == []
    assert pdb.residue_count == 12
    assert names_of(pdb)[-3:] == [(10, "SER", 1), (11, "THR", 0), (12, "ASN", 0)]


def test_expression_tag_and_gap_fill_in_number_order(tmp_path):
    # Two tag residues numbered before the reference start and a gap at 5-6.
    seq = ["GLY", "SER"] + SEQ12[:8]
    coords = [atom(i, n, "A", s) for i, (s, n) in enumerate(
        [(-1, "GLY"), (0, "SER"), (1, "MET"), (2, "ALA"), (3, "GLY"), (4, "LYS"),
         (7, "ILE"), (8, "PHE")], start=1)]
    lines = [dbref("A", 1, 8), seqadv("A", "GLY", -1), seqadv("A", "SER", 0)]
    lines += seqres(seq) + coords
    pdb, warnings = read(tmp_path, lines)
    assert warnings == []
    assert [s for s, _, _ in names_of(pdb)] == list(range(-1, 9))
    assert [(s, n) for s, n, a in names_of(pdb) if a == 0] == [(5, "LEU"), (6, "VAL")]


MISMATCH12 = SEQ12[:3] + ["TYR"] + SEQ12[4:]


@pytest.mark.parametrize(
    "lines, residues_after, expected",
    [
        # No reference: the numbering is a guess, so the walk compares and reports only.
        (seqres(SEQ12[:10]) + CHAIN10, 10, ["SEQRES inconsistent residues"]),
        # A name disagrees: nothing is added after it either.
        ([dbref("A", 1, 12)] + seqres(MISMATCH12) + CHAIN10, 10,
         ["SEQRES inconsistent residues", "(12) for SEQRES chain \"A\" does not match the total "
          "residues found in the chain (10)"]),
        # The numbering breaks at an insertion code.
        ([dbref("A", 1, 5)] + seqres(SEQ12[:5])
         + [atom(1, "MET", "A", 1), atom(2, "ALA", "A", 2), atom(3, "SER", "A", 2, icode="A"),
            atom(4, "GLY", "A", 3)], 4,
         ["Chain residue invalid", "found in the chain (4)"]),
        # The reference does not cover the sequence.
        ([dbref("A", 1, 11)] + seqres(SEQ12) + CHAIN10, 10,
         ["found in the dbref record (11)", "found in the chain (10)"]),
    ],
    ids=["no reference", "name mismatch", "numbering break", "reference shorter"],
)
def test_walk_never_invents_residues_it_cannot_place(tmp_path, lines, residues_after, expected):
    pdb, warnings = read(tmp_path, lines)
    assert pdb is not None
    assert pdb.residue_count == residues_after
    assert all(len(r.atoms) > 0 for r in pdb.residues)
    for text in expected:
        assert any(text in w for w in warnings), warnings
    assert all(w.startswith("LooseWarning: ") for w in warnings)


def test_inconsistent_residues_rendering(tmp_path):
    lines = [dbref("A", 1, 12)] + seqres(MISMATCH12, per_line=6) + CHAIN10
    lines[0:0] = ["HEADER    TEST" + " " * 48 + "TEST"]
    _, warnings = read(tmp_path, lines)
    path = tmp_path / "t.pdb"
    (text,) = [w for w in warnings if "SEQRES inconsistent residues" in w]
    assert text == (
        "LooseWarning: SEQRES inconsistent residues\n"
        f"  ╭─[{path}:3:32]\n"
        "3 │ SEQRES   1 A   12  MET ALA GLY TYR LEU VAL\n"
        "  ╎                                ╶─╴LYS\n"
        "  │ structure                      LYS\n"
        "  ╵\n"
        "The residues as defined in the SEQRES records do not match with the found residues, "
        "see above for details.\n"
    )


def test_two_mismatches_on_two_lines_rendering(tmp_path):
    seq = SEQ12[:5] + ["TRP"] + SEQ12[6:12]
    seq[1] = "CYS"
    lines = [dbref("A", 1, 12)] + seqres(seq, per_line=4) + residues(SEQ12)
    _, warnings = read(tmp_path, lines)
    path = tmp_path / "t.pdb"
    (text,) = [w for w in warnings if "SEQRES inconsistent residues" in w]
    assert text == (
        "LooseWarning: SEQRES inconsistent residues\n"
        f"  ╭─[{path}:2]\n"
        "2 │ SEQRES   1 A   12  MET CYS GLY LYS\n"
        "  ╎                        ╶─╴ALA\n"
        "3 │ SEQRES   2 A   12  LEU TRP ILE PHE\n"
        "  ╎                        ╶─╴VAL\n"
        "  │ structure              ALA\n"
        "  │ structure              VAL\n"
        "  ╵\n"
        "The residues as defined in the SEQRES records do not match with the found residues, "
        "see above for details.\n"
    )


def test_nucleotide_names_with_leading_blanks_match(tmp_path):
    bases = ["G", "C", "A", "U"]
    lines = [dbref("A", 1, 6)] + seqres(bases + ["G", "C"]) + residues(bases)
    pdb, warnings = read(tmp_path, lines)
    assert warnings == []
    assert names_of(pdb)[4:] == [(5, "G", 0), (6, "C", 0)]


def test_modified_hetatm_residue_belongs_to_the_sequence(tmp_path):
    # MSE is written as HETATM; a ligand and a water after the chain are not counted.
    coords = residues(["MET", "ALA"]) + [
        atom(3, "MSE", "A", 3, het=True),
        atom(4, "GLY", "A", 4),
        atom(5, "HEM", "A", 101, het=True, element="FE"),
        atom(6, "HOH", "A", 201, name="O", het=True, element="O"),
    ]
    lines = [dbref("A", 1, 5)] + seqres(["MET", "ALA", "MSE", "GLY", "LYS"]) + coords
    lines.append(modres("A", "MSE", 3, "MET"))
    pdb, warnings = read(tmp_path, lines)
    assert warnings == []
    assert [s for s, _, _ in names_of(pdb)] == [1, 2, 3, 4, 5, 101, 201]


@pytest.mark.parametrize(
    "names",
    [
        ["MET", "AL\x7f", "GLY"],  # DEL in a compared name
        ["MET", "ALA", "GLY", "L\tS", "  \x01"],  # control characters in names to add
        ["MET", "ÉA", "GLY", "ÀÀ"],  # multi-byte letters cut by the columns
    ],
)
def test_odd_seqres_names_never_stop_the_read(tmp_path, names):
    lines = [dbref("A", 1, len(names))] + seqres(names)
    lines += residues(["MET", "ALA", "GLY"])
    pdb, warnings = read(tmp_path, lines)
    assert pdb is not None
    assert all(isinstance(w, str) and w.startswith("LooseWarning") for w in warnings)
    assert all(len(r.atoms) > 0 for r in pdb.residues)


# ---------------------------------------------------------------------------------------
# Database references


@pytest.mark.parametrize(
    "refs",
    [
        # Chimeric construct: one DBREF1/DBREF2 pair per segment.
        [dbref1("A", 1, 6), dbref2("A", 101, 106), dbref1("A", 7, 12, "OTHER_HUMAN"),
         dbref2("A", 55, 60, "B0B000")],
        # DBREF then a DBREF1/DBREF2 pair of the same chain: the DBREF2 closes the pair.
        [dbref("A", 1, 12), dbref1("A", 1, 12), dbref2("A", 1, 12)],
        # A DBREF2 with only a DBREF before it completes that one.
        [dbref("A", 1, 12), dbref2("A", 1, 12)],
    ],
    ids=["chimeric", "dbref then pair", "dbref2 after dbref"],
)
def test_reference_forms_load_clean(tmp_path, refs):
    pdb, warnings = read(tmp_path, refs + seqres(SEQ12) + CHAIN10)
    assert warnings == []
    assert pdb.residue_count == 12


def test_two_models_annotate_the_first_only(tmp_path):
    model1 = ["MODEL        1"] + CHAIN10 + ["ENDMDL"]
    model2 = ["MODEL        2"] + CHAIN10 + ["ENDMDL"]
    lines = [dbref("A", 1, 12)] + seqres(SEQ12) + model1 + model2
    pdb, warnings = read(tmp_path, lines)
    assert warnings == []
    assert [m.residue_count for m in pdb.models] == [12, 10]

    # A MODRES target present only in the second model's chain A is not found.
    model2[3] = atom(3, "MSE", "A", 3)
    pdb, texts = read(tmp_path, CHAIN10 + model2 + [modres("A", "MSE", 3, "MET")])
    assert pdb is None
    assert reported(texts, "InvalidatingError", "Modified residue could not be found",
                    "could not be found in the specified residue")


def test_disulfide_with_both_sulfurs_loads(tmp_path):
    lines = [
        atom(1, "CYS", "A", 6, name="SG", element="S"),
        atom(2, "CYS", "A", 127, name="SG", element="S"),
        ssbond("A", 6, "A", 127),
    ]
    pdb, warnings = read(tmp_path, lines)
    assert warnings == []
    assert pdb.atom_count == 2


# ---------------------------------------------------------------------------------------
# Real entries


def missing_residues(text):
    """(chain, serial, name) of the REMARK 465 table: residues the experiment did not locate."""
    rows = []
    for line in text.splitlines():
        m = re.match(r"REMARK 465 +([A-Z0-9]{1,3}) ([A-Za-z0-9]) +(-?\d+) *$", line)
        if m:
            rows.append((m.group(2), int(m.group(3)), m.group(1)))
    return rows


@pytest.mark.parametrize(
    "name", ["1aki.pdb", "1k6p.pdb.gz", "1l2y.pdb.gz", "3o5r.pdb.gz", "4gxy.pdb.gz", "5h73.pdb.gz"]
)
def test_real_entries_load_clean_with_their_unmodelled_residues(data_dir, name):
    path = data_dir / name
    opener = gzip.open if name.endswith(".gz") else open
    with opener(path, "rt") as f:
        text = f.read()
    pdb = io.load(str(path))
    assert pdb.parse_warnings == []
    first = pdb.models[0]
    atomless = [(c.id, r.serial_number, r.name) for c in first.chains for r in c.residues
                if not r.atoms]
    assert sorted(atomless) == sorted(missing_residues(text))
    # Atom-less residues stand in number order among the modelled ones.
    for c in first.chains:
        polymer = [r.serial_number for r in c.residues if r.is_amino_acid or len(r.name) == 1]
        assert polymer == sorted(polymer)


def test_seqadv_deletion_loads_and_saves_blank(tmp_path):
    deletion = f"SEQADV TEST     A       {'UNP':<4} {'P00001':<9} PRO    37 DELETION"
    lines = [dbref("A", 1, 12), seqadv("A", "GLY", 0, None), deletion] + CHAIN10
    pdb, warnings = read(tmp_path, lines)
    assert warnings == []
    out = tmp_path / "out.pdb"
    io.save(pdb, str(out))
    written = [ln for ln in out.read_text().splitlines() if ln.startswith("SEQADV")]
    assert len(written) == 2
    # Name and number columns (13-15, 19-22) stay blank; the database residue is kept.
    assert written[1][12:15] == "   " and written[1][18:22] == "    "
    assert written[1][39:48].split() == ["PRO", "37"] and written[1].rstrip().endswith("DELETION")
    assert io.load(str(out)).atom_count == pdb.atom_count


@pytest.mark.parametrize("line", [
    # A named residue still needs its number; a blank number of a deletion needs no name.
    f"SEQADV TEST GLY A       {'UNP':<4} {'P00001':<9} PRO   37 CONFLICT",
    f"SEQADV TEST     A   x   {'UNP':<4} {'P00001':<9} PRO   37 DELETION",
])
def test_seqadv_blank_elsewhere_is_an_error(tmp_path, line):
    pdb, texts = read(tmp_path, [dbref("A", 1, 12), line] + CHAIN10)
    assert pdb is None
    assert reported(texts, "InvalidatingError", "Invalid data in field", "(integer).")

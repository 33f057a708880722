"""Builders of fixed-column PDB lines for the reader tests."""


def atom(serial=1, name=" CA ", resname="ALA", chain="A", resseq=1, *, alt=" ", icode=" ",
         x=1.0, y=2.0, z=3.0, occ=1.0, b=10.0, seg="    ", element=" C", charge="  ",
         record="ATOM  "):
    """An 80-column ATOM (or HETATM) line; `name` is the raw four columns 13-16."""
    return (f"{record:6s}{serial:5d} {name:4s}{alt}{resname:>3s} {chain}{resseq:4d}{icode}   "
            f"{x:8.3f}{y:8.3f}{z:8.3f}{occ:6.2f}{b:6.2f}      {seg:4s}{element:>2s}{charge:2s}")


def hetatm(*args, **kw):
    return atom(*args, record="HETATM", **kw)


def put(line, col, text):
    """`line` with `text` placed at 1-based column `col` (padding with blanks)."""
    line = line.ljust(col - 1 + len(text))
    return line[: col - 1] + text + line[col - 1 + len(text):]


def write(path, lines, newline="\n"):
    path.write_bytes(newline.join(lines).encode("utf-8", "surrogateescape") + newline.encode())
    return str(path)


# Residue 1 has atoms N and CA without alternative location (CA with anisotropic factors) and a
# CB in locations A and B: reading copies N and CA into both conformers, serials included.
ALTLOC = [
    atom(1, " N  ", "SER"),
    atom(2, " CA ", "SER"),
    put("ANISOU" + atom(2, " CA ", "SER")[6:27], 29, "    100    200    300      0      0      0"),
    atom(3, " CB ", "SER", alt="A", occ=0.5),
    atom(4, " CB ", "SER", alt="B", occ=0.5),
    atom(5, " N  ", "GLY", resseq=2),
]

"""Small PDB texts for tests."""


def atom_line(serial, name, res, chain, seq, x, y, z, element, hetero=False, altloc=" ",
              occupancy=1.0):
    label = name if len(name) == 4 or len(element) == 2 else " " + name
    return (f"{'HETATM' if hetero else 'ATOM':<6}{serial:>5} {label:<4}{altloc}{res:>3} "
            f"{chain}{seq:>4}    {x:8.3f}{y:8.3f}{z:8.3f}{occupancy:6.2f}{0.0:6.2f}"
            f"          {element:>2}  \n")


def write_pdb(path, atoms):
    """atoms: tuples (name, res, chain, seq, x, y, z, element[, hetero[, altloc]])."""
    lines = [atom_line(i + 1, *a) for i, a in enumerate(atoms)]
    path.write_text("".join(lines) + "END\n")
    return str(path)

"""Load a bundled structure and print what it holds."""
from pathlib import Path

import corvane_connector as cc

data = Path(__file__).resolve().parent.parent / "tests" / "data"
pdb = cc.py_io.load(str(data / "1aki.pdb"))
print(pdb)
for chain in pdb.models[0].chains:
    print(f"chain {chain.id}: {chain.residue_count} residues, {chain.atom_count} atoms")
print("coordinates:", pdb.coords.shape, "first atom:", pdb.atoms[0])
print("warnings:", len(pdb.parse_warnings))

"""Regenerates the AMBER96 reference topologies of this folder with OpenMM (black box).

Needs `openmm` and `pdbfixer`. Structures: model 1 of 1l2y as deposited (with hydrogens),
and 1aki / 1k6p with missing atoms added and hydrogens placed at pH 7 by pdbfixer/OpenMM;
histidines are renamed HID/HIE/HIP after their protonation. For each structure the JSON
holds per-atom AMBER classes and charges, the bond list, the angle count, the proper
torsions that carry parameters, the centre atoms of the improper torsions, and the counts
of 1-2/1-3 exclusions and 1-4 pairs.

    python3 tests/data/ff/make_reference.py /path/to/structures
"""
import gzip
import io
import json
import sys
from pathlib import Path

import openmm as mm
import openmm.app as app
from openmm import unit

HERE = Path(__file__).resolve().parent
STANDARD = {'ALA', 'ARG', 'ASN', 'ASP', 'CYS', 'GLN', 'GLU', 'GLY', 'HIS', 'ILE', 'LEU', 'LYS',
            'MET', 'PHE', 'PRO', 'SER', 'THR', 'TRP', 'TYR', 'VAL'}


def protonate(src):
    from pdbfixer import PDBFixer
    fx = PDBFixer(filename=str(src))
    fx.removeHeterogens(keepWater=False)
    fx.findMissingResidues()
    fx.missingResidues = {}
    fx.findNonstandardResidues()
    fx.replaceNonstandardResidues()
    fx.findMissingAtoms()
    fx.addMissingAtoms()
    m = app.Modeller(fx.topology, fx.positions)
    m.addHydrogens(app.ForceField('amber96.xml'), pH=7.0)
    for r in m.topology.residues():
        if r.name == 'HIS':
            names = {a.name for a in r.atoms()}
            r.name = 'HIP' if {'HD1', 'HE2'} <= names else ('HID' if 'HD1' in names else 'HIE')
    out = io.StringIO()
    app.PDBFile.writeFile(m.topology, m.positions, out, keepIds=True)
    return out.getvalue()


def first_model(src):
    lines, seen = [], False
    for line in Path(src).read_text().splitlines():
        if line.startswith('MODEL'):
            if seen:
                break
            seen = True
            continue
        if line.startswith('ENDMDL'):
            break
        if line.startswith(('ATOM', 'HETATM')):
            lines.append(line)
    return '\n'.join(lines + ['END', ''])


def reference(pdb_text):
    pdb = app.PDBFile(io.StringIO(pdb_text))
    ff = app.ForceField('amber96.xml')
    top = pdb.topology
    system = ff.createSystem(top, nonbondedMethod=app.NoCutoff, constraints=None, rigidWater=False)
    classes = {}
    for res, t in zip(top.residues(), ff.getMatchingTemplates(top)):
        by_name = {a.name: a.type for a in t.atoms}
        for a in res.atoms():
            name = a.name if a.name in by_name else {'H': 'H1'}.get(a.name, a.name)
            classes[a.index] = ff._atomTypes[by_name[name]].atomClass
    forces = {type(f).__name__: f for f in system.getForces()}
    nb = forces['NonbondedForce']
    n = system.getNumParticles()
    charges = [nb.getParticleParameters(i)[0].value_in_unit(unit.elementary_charge) for i in range(n)]
    bonds = sorted(tuple(sorted((b[0].index, b[1].index))) for b in top.bonds())
    bondset = set(bonds)
    tor = forces['PeriodicTorsionForce']
    propers, centres = set(), []
    for i in range(tor.getNumTorsions()):
        a, b, c, d = tor.getTorsionParameters(i)[:4]
        if {tuple(sorted(p)) for p in ((a, b), (b, c), (c, d))} <= bondset:
            propers.add((a, b, c, d) if b < c else (d, c, b, a))
            continue
        quad = (a, b, c, d)
        centres += [x for x in quad if all(tuple(sorted((x, y))) in bondset for y in quad if y != x)]
    excluded = pairs14 = 0
    for i in range(nb.getNumExceptions()):
        p = nb.getExceptionParameters(i)
        if p[2].value_in_unit(unit.elementary_charge ** 2) == 0 and p[4].value_in_unit(unit.kilojoule_per_mole) == 0:
            excluded += 1
        else:
            pairs14 += 1
    return {'types': [classes[i] for i in range(n)], 'charges': [round(q, 6) for q in charges],
            'bonds': [list(b) for b in bonds], 'n_angles': forces['HarmonicAngleForce'].getNumAngles(),
            'propers': sorted(list(q) for q in propers), 'improper_centres': sorted(centres),
            'n_excluded': excluded, 'n_14': pairs14}


def write_gz(path, text):
    with gzip.GzipFile(path, 'wb', mtime=0) as f:
        f.write(text.encode())


def main(structures):
    structures = Path(structures)
    inputs = {'1l2y_model1': first_model(structures / '1l2y.pdb'),
              '1aki_h': protonate(structures / '1aki.pdb'),
              '1k6p_h': protonate(structures / '1k6p.pdb')}
    for name, text in inputs.items():
        write_gz(HERE / f'{name}.pdb.gz', text)
        write_gz(HERE / f'{name}.amber96.json.gz', json.dumps(reference(text), separators=(',', ':')))


if __name__ == '__main__':
    main(sys.argv[1])

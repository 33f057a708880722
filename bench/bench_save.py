"""Writing a 100,000-atom structure as PDB and as mmCIF, against gemmi's writers (a peer run as
a black box) in the same run, and the PDB writer's memory use while streaming.

Usage: PYTHONPATH=build/dev python3 bench/bench_save.py [--atoms N] [--repeat R]
"""
import argparse
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_load import best_of, tiled_pdb  # noqa: E402

import corvane_connector as cc  # noqa: E402

ENTRY = Path(__file__).resolve().parents[2] / "shared" / "data" / "structures" / "1aki.pdb"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "big.pdb")
        Path(src).write_text(tiled_pdb(ENTRY, args.atoms))
        pdb = cc.py_io.load(src)
        out_pdb = os.path.join(d, "out.pdb")
        out_cif = os.path.join(d, "out.cif")
        t_pdb = best_of(lambda: cc.py_io.save_pdb(pdb, out_pdb), args.repeat)
        t_cif = best_of(lambda: cc.py_io.save_mmcif(pdb, out_cif), args.repeat)
        print(f"{len(pdb)} atoms: save_pdb {t_pdb*1e3:.1f} ms, save_mmcif {t_cif*1e3:.1f} ms")
        try:
            import gemmi
        except ImportError:
            print("gemmi not installed; peer comparison skipped")
            return
        st = gemmi.read_structure(src)
        g_pdb = best_of(lambda: st.write_pdb(out_pdb), args.repeat)
        g_cif = best_of(lambda: st.make_mmcif_document().write_file(out_cif), args.repeat)
        print(f"gemmi: write_pdb {g_pdb*1e3:.1f} ms, make_mmcif_document+write_file {g_cif*1e3:.1f} ms")
        print(f"ratio peer/ours: PDB {g_pdb/t_pdb:.2f}, mmCIF {g_cif/t_cif:.2f} (target >= 1)")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        cc.py_io.save_pdb(pdb, out_pdb)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(f"peak RSS growth during save_pdb: {(after-before)} kB (streams: ~0 expected)")


if __name__ == "__main__":
    main()

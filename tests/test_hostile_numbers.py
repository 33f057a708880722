"""Absurd but legal numbers (far coordinates, NaN options, degenerate boxes) end in a clear
`ValueError` or a finite result: never an endless loop, a panic or NaN reported as a result.

Every case runs in a fresh interpreter with a time limit, so a call that would spin forever
fails its case instead of hanging the suite."""

import json
import math
from pathlib import Path

import numpy as np
import pytest

import corvane_connector as cc
from child_process import run_python

DATA = Path(__file__).resolve().parent / "data"
TESTS = Path(__file__).resolve().parent
TIME_LIMIT = 60

# ---------------------------------------------------------------------------------------
# Helpers the cases share


def finite(*values):
    """Asserts every number (or array) given is finite."""
    for v in values:
        assert np.all(np.isfinite(np.asarray(v, dtype=float))), v


# ---------------------------------------------------------------------------------------
# Cases: each a function of no arguments that returns on a sound finite result (checking it)
# or raises. Listed in CASES with the outcomes that count as sound: None for a finite result,
# or (exception class name, text the message must contain).

CASES = [
]


def run(name):
    """In the child: runs one case and prints its outcome as JSON."""
    try:
        globals()[name]()
    except BaseException as e:  # a PanicException derives from BaseException
        print(json.dumps({"error": type(e).__name__, "message": str(e)}))
        return
    print(json.dumps({"error": None}))


@pytest.mark.parametrize("case, sound", CASES)
def test_absurd_number_ends_clearly(case, sound):
    script = (f"import sys; sys.path.insert(0, {str(TESTS)!r}); "
              f"import test_hostile_numbers as t; t.run({case.__name__!r})")
    out = run_python(script, timeout=TIME_LIMIT, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    allowed = sound if isinstance(sound, list) else [sound]
    for s in allowed:
        if s is None and got["error"] is None:
            return
        if s is not None and got["error"] == s[0] and s[1] in got["message"]:
            return
    pytest.fail(f"{case.__name__}: {got}")

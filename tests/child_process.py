import os
import subprocess
import sys

import corvane_connector as cc


def child_env(env_extra=None):
    """The environment of a child interpreter that imports the very module under test, whatever
    the working directory is by then (a relative PYTHONPATH would not follow a change of it)."""
    module_dir = os.path.dirname(os.path.abspath(cc.__file__))
    path = os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")]))
    # Values may be bytes that are not valid text.
    return {**os.environb, b"PYTHONPATH": os.fsencode(path),
            **{os.fsencode(k): v if isinstance(v, bytes) else os.fsencode(v)
               for k, v in (env_extra or {}).items()}}


def run_python(script, *args, env_extra=None, timeout=None, check=True):
    """Runs `script` in a fresh interpreter (see child_env). A timeout keeps a child that hangs
    from hanging the suite."""
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          env=child_env(env_extra), check=check, timeout=timeout)

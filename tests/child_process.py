import os
import subprocess
import sys

import corvane_connector as cc


def run_python(script, *args, env_extra=None, timeout=None, check=True):
    """Runs `script` in a fresh interpreter that imports the very module under test, whatever
    the working directory is by then. A timeout keeps a child that hangs from hanging the suite."""
    module_dir = os.path.dirname(os.path.abspath(cc.__file__))
    path = os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")]))
    # Values may be bytes that are not valid text.
    env = {**os.environb, b"PYTHONPATH": os.fsencode(path),
           **{os.fsencode(k): v if isinstance(v, bytes) else os.fsencode(v)
              for k, v in (env_extra or {}).items()}}
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          env=env, check=check, timeout=timeout)

import json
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


def forked(work):
    """Runs `work` in a child forked from this process and returns what it returned (any value
    JSON carries); the child must end cleanly."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, json.dumps(work()).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        got = json.loads(pipe.read())
    assert os.waitpid(pid, 0)[1] == 0
    return got

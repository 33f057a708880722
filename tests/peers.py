"""Optional peer libraries, run as black boxes by the comparison tests."""
import importlib
from importlib import metadata
from pathlib import Path

import pytest


def peer(module, distribution=None):
    """Returns `module` as the installed `distribution` (by default the module's top-level name)
    provides it, or skips the test (the module, where called at its top) with the reason.

    A name alone is not enough: this project has folders named like some peers (``vina/``), and
    once the working directory is on ``sys.path`` such a folder imports as an empty namespace
    package where the peer is absent."""
    __tracebackhide__ = True  # skips are reported at the test
    distribution = distribution or module.partition(".")[0]
    try:
        dist = metadata.distribution(distribution)
    except metadata.PackageNotFoundError:
        pytest.skip(f"peer {distribution} not installed", allow_module_level=True)
    try:
        mod = importlib.import_module(module)
    except ImportError as e:
        pytest.skip(f"peer {distribution} installed but {module} does not import: {e}",
                    allow_module_level=True)
    origin = getattr(mod, "__file__", None)
    files = {Path(dist.locate_file(f)).resolve() for f in dist.files or ()}
    if origin is None or Path(origin).resolve() not in files:
        where = origin or list(getattr(mod, "__path__", ()))
        pytest.skip(f"peer {distribution}: {module} imports from {where}, not from the installed package",
                    allow_module_level=True)
    return mod

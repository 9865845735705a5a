# The package is the native module itself: this file loads the shared object
# under the name "quirvel" and puts it in the package's place, so the module's
# own attributes (its empty doc, __all__ and the three functions) are exactly
# what `import quirvel` gives. The folder stays a package for `python -m
# quirvel`, the type stubs and the bundled sample.
import importlib.machinery as _machinery
import importlib.util as _util
import os as _os
import sys as _sys


def _load_native():
    here = _os.path.dirname(_os.path.abspath(__file__))
    for suffix in _machinery.EXTENSION_SUFFIXES:
        path = _os.path.join(here, "_quirvel" + suffix)
        if _os.path.exists(path):
            break
    else:
        raise ImportError("the native part of quirvel is missing from " + here, name=__name__)
    loader = _machinery.ExtensionFileLoader(__name__, path)
    spec = _machinery.ModuleSpec(__name__, loader, origin=path, is_package=True)
    spec.submodule_search_locations = [here]
    spec.has_location = True
    module = _util.module_from_spec(spec)
    _sys.modules[__name__] = module
    return module


_load_native()

# The package is the native module itself: this file loads the shared object
# under the name "quirvel" and puts it in the package's place, so the module's
# own attributes (its empty doc, __all__ and the three functions) are exactly
# what `import quirvel` gives. The folder stays a package for `python -m
# quirvel`, the type stubs and the bundled sample.
#
# Everything this file needs lives inside the one function, which removes
# itself: `importlib.reload(quirvel)` runs this file again in the native
# module's own namespace, and must leave nothing behind there.


def _load_native():
    import importlib.machinery
    import importlib.util
    import sys

    # Ask the import system rather than look beside this file: an editable
    # install keeps this file in the source tree and the built module in
    # site-packages, and its finder knows where.
    found = importlib.util.find_spec(__name__ + "._quirvel")
    if found is None or found.origin is None:
        where = ", ".join(__path__)
        raise ImportError("the native part of quirvel is missing (looked in " + where + ")", name=__name__)
    package_loader = __spec__.loader

    class NativeLoader(importlib.machinery.ExtensionFileLoader):
        # Data files (the bundled sample) lie beside this file, which in an
        # editable install is not where the native part is.
        def get_resource_reader(self, name):
            return package_loader.get_resource_reader(name)

    loader = NativeLoader(__name__, found.origin)
    spec = importlib.machinery.ModuleSpec(__name__, loader, origin=found.origin, is_package=True)
    spec.submodule_search_locations = list(__path__)
    spec.has_location = True
    sys.modules[__name__] = importlib.util.module_from_spec(spec)


_load_native()
del _load_native

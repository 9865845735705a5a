"""Runtime support of quirvel's native code: the exception for its internal failures.

quirvel's functions raise ``PanicException`` when the fit itself fails (as opposed
to a bad argument, which is a ``TypeError``). Catch it by name::

    from quirvel_runtime import PanicException

This module lies outside the ``quirvel`` package so that the package holds
nothing but its three functions, and so that the class has an importable home:
pickle, and with it ``concurrent.futures.ProcessPoolExecutor``, carries an
instance from a worker process back to its parent as itself.
"""

__all__ = ["PanicException"]

# Made with type() rather than a class statement: the statement adds attributes
# of its own to the class on newer interpreters, and the class carries exactly
# its module and its doc, as the one the native code makes when this module
# cannot be imported.
PanicException = type(
    "PanicException",
    (BaseException,),
    {
        "__module__": __name__,
        "__doc__": (
            "\n"
            "The exception raised when the native code of a module, called from Python, fails.\n"
            "\n"
            "Like SystemExit, this exception is derived from BaseException so that\n"
            "it will typically propagate all the way through the stack and cause the\n"
            "Python interpreter to exit.\n"
        ),
    },
)

// Entries that look at the points alone.
#include "binding.hpp"

namespace quirvel::circles::binding {

// Reads one point array, scans it with the GIL released for the first row with a NaN or infinite
// coordinate, and returns that row as a Python int, or -1 when there is none.
PyObject* entry_first_nonfinite(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("first_nonfinite", nargs, 1)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer holder;
        Points points;
        if (!read_points(args[0], holder, points)) return nullptr;
        std::ptrdiff_t row;
        {
            NoGil nogil;
            row = first_nonfinite(points);
        }
        // The Python int is made only after the NoGil block has ended, because creating a Python
        // object needs the GIL held again.
        return PyLong_FromSsize_t(row);
    });
}

}  // namespace quirvel::circles::binding

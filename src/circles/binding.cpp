// The extension quirvel.circles._core: multi-phase initialisation, the
// method table, and the buffer readers every entry uses.
#include "binding.hpp"

#include <structmember.h>

#include "settings.hpp"
#include "wide.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>

namespace quirvel::circles::binding {

// Accepts a buffer only if it holds items of the one format code `code` at the given itemsize, in
// native order, with the start and every stride landing on item boundaries; false means "not this
// type", with no Python error set.
bool has_items(const Py_buffer& view, char code, Py_ssize_t itemsize) noexcept {
    if (view.itemsize != itemsize || view.format == nullptr) return false;
    const char* format = view.format;
    // Native byte order and alignment only: '@' or '=' (the same on every
    // platform we build for), or no prefix.
    if (*format == '@' || *format == '=') ++format;
    // After the optional prefix the format must be exactly the one code: "<d" fails here even on a
    // little-endian machine, since '<' is not stripped, and so do "2d" and "dd".
    if (format[0] != code || format[1] != '\0') return false;
    // A buffer of no items is never read, and NumPy calls every empty array
    // aligned wherever it points (one sliced from a byte buffer at an odd
    // offset, say): alignment matters only where there is an item.
    if (view.len == 0) return true;
    // The start address must be a multiple of the item size: for doubles a buffer at an address
    // ending in 0x...4 fails, one ending in 0x...8 passes.
    if (reinterpret_cast<std::uintptr_t>(view.buf) % static_cast<std::uintptr_t>(itemsize) != 0) return false;
    // Each stride must also be a whole number of items, or a later row would be misaligned. A
    // stride of 12 bytes for doubles fails; a negative stride such as -8 passes, since -8 % 8 is
    // 0.
    for (int d = 0; d < view.ndim; ++d) {
        if (view.strides[d] % itemsize != 0) return false;
    }
    return true;
}

// Acquires a read-only view into `holder`, which must outlive every use of `out`, and turns its
// byte strides into strides counted in doubles. A C-ordered (5, 2) array has byte strides (16, 8),
// so row 2 and col 1; a Fortran-ordered one has (8, 40), so row 1 and col 5.
bool read_matrix(PyObject* obj, Buffer& holder, Py_ssize_t columns, Matrix& out) noexcept {
    if (!holder.acquire(obj, false)) return false;
    const Py_buffer& view = holder.view();
    if (view.ndim != 2 || view.shape[1] != columns || !has_items(view, 'd', sizeof(double))) {
        PyErr_Format(PyExc_RuntimeError,
                     "quirvel.circles internal error: points must arrive as an (n, %zd) float64 buffer", columns);
        return false;
    }
    out.base = static_cast<const double*>(view.buf);
    out.n = view.shape[0];
    // has_items has already checked that both strides are multiples of 8, so these divisions are
    // exact.
    out.row = view.strides[0] / static_cast<Py_ssize_t>(sizeof(double));
    out.col = view.strides[1] / static_cast<Py_ssize_t>(sizeof(double));
    return true;
}

// Points carries one stride, the step between rows; the spacing between columns is folded into y's
// start instead. In the Fortran (5, 2) example y is base + 5, and both columns step by 1.
bool read_points(PyObject* obj, Buffer& holder, Points& points) noexcept {
    Matrix m;
    if (!read_matrix(obj, holder, 2, m)) return false;
    points.x = m.base;
    points.y = m.base + m.col;
    points.n = m.n;
    points.stride = m.row;
    return true;
}

// Returns true when the count differs, with the error already set, so an entry can write `if
// (wrong_count(...)) return nullptr;`.
bool wrong_count(const char* entry, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return false;
    PyErr_Format(PyExc_RuntimeError, "quirvel.circles internal error: %s takes %zd arguments, got %zd", entry,
                 expected, nargs);
    return true;
}

// `codes` lists the format codes accepted, all of one item size. `count` works both ways: if it is
// 0 or more on entry, the buffer must hold exactly that many items (4 doubles means 32 bytes); if
// it is negative, any size passes. On success it holds the number of items read. The view must be
// C-contiguous.
bool read_array(PyObject* obj, Buffer& holder, const char* codes, Py_ssize_t itemsize, Py_ssize_t& count,
                bool writable, bool optional, void** out) noexcept {
    *out = nullptr;
    // None is accepted only when the array is optional, and it leaves *out null for the caller to
    // test.
    if (obj == Py_None && optional) return true;
    if (!holder.acquire(obj, writable)) return false;
    const Py_buffer& view = holder.view();
    bool known = false;
    // The buffer passes if any one of the listed codes matches it.
    for (const char* code = codes; *code != '\0'; ++code) known = known || has_items(view, *code, itemsize);
    if (!known || (count >= 0 && view.len != count * itemsize) || !PyBuffer_IsContiguous(&view, 'C')) {
        set_internal_error("an array is not of the type, size or layout agreed");
        return false;
    }
    count = view.len / itemsize;
    *out = view.buf;
    return true;
}

// Asks read_typed for format 'd', read-only, with None allowed, so a missing array of weights
// comes back as null.
bool read_doubles(PyObject* obj, Buffer& holder, Py_ssize_t n, const double** out) noexcept {
    return read_typed(obj, holder, "d", n, false, true, out);
}

// A writable byte buffer, such as the inlier flags, that may be None; any of byte_codes matches.
bool read_bytes_out(PyObject* obj, Buffer& holder, Py_ssize_t n, std::uint8_t** out) noexcept {
    return read_typed(obj, holder, byte_codes, n, true, true, out);
}

// Only an exact int passes, so True and int subclasses fail. A value beyond long's range has its
// OverflowError cleared; either way false leaves no error set, and the caller raises its own. Both
// bounds are inclusive.
bool read_int(PyObject* obj, long lo, long hi, long& out) noexcept {
    if (!PyLong_CheckExact(obj)) return false;
    out = PyLong_AsLong(obj);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return lo <= out && out <= hi;
}

// Negative ints and ints of 2**64 or more fail, their error cleared. 2**64 - 1 itself is read: it
// equals the -1 sentinel, but no error is pending, so the check lets it through.
bool read_key(PyObject* obj, std::uint64_t& out) noexcept {
    if (!PyLong_CheckExact(obj)) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}

// Only an exact float passes, so an int such as 3 is refused rather than converted; no error is
// set on false.
bool read_float(PyObject* obj, double& out) noexcept {
    if (!PyFloat_CheckExact(obj)) return false;
    out = PyFloat_AS_DOUBLE(obj);
    return true;
}

namespace {

// Builds a tuple from n new references, any of which may be null (then the
// call fails with the error already set). Takes over every one of them.
PyObject* tuple_of(std::initializer_list<PyObject*> items) noexcept {
    // All the argument expressions, float_of calls included, have run before this point, so every
    // reference must be either placed in the tuple or released here. PyTuple_New leaves its slots
    // null, so a partly filled tuple can be freed safely.
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    bool ok = bool(tuple);
    for (PyObject* item : items) {
        // Once one item or the tuple itself is missing, each later item is only released. The
        // error set by whichever call failed is the one that reaches the caller.
        if (item == nullptr || !ok) {
            ok = false;
            Py_XDECREF(item);
        } else {
            PyTuple_SET_ITEM(tuple.get(), i, item);
        }
        ++i;
    }
    // On failure the Ref frees the tuple, and with it the items already stored in it.
    return ok ? tuple.release() : nullptr;
}

}  // namespace

// Copies the rows whose coordinates are all finite into xyz_, packed width values per row; their
// weights go alongside. kept_ marks which input rows survived and m_ counts them. Weights are not
// tested. Example: n = 3, width 2, a NaN in row 1: kept_ is {1, 0, 1}, xyz_ is x0 y0 x2 y2, m_ is
// 2. Each call resets every member, so one object can serve many inputs.
void FiniteRows::take(const double* const* columns, std::ptrdiff_t width, std::ptrdiff_t n, std::ptrdiff_t stride,
                      const double* weights) {
    width_ = width;
    weighted_ = weights != nullptr;
    kept_.assign(static_cast<std::size_t>(n), 0);
    xyz_.clear();
    xyz_.reserve(static_cast<std::size_t>(n * width));
    weights_.clear();
    if (weighted_) weights_.reserve(static_cast<std::size_t>(n));
    m_ = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        bool finite = true;
        // && stops testing a row at its first non-finite coordinate.
        for (std::ptrdiff_t j = 0; j < width; ++j) finite = finite && std::isfinite(columns[j][i * stride]);
        if (!finite) continue;
        kept_[static_cast<std::size_t>(i)] = 1;
        for (std::ptrdiff_t j = 0; j < width; ++j) xyz_.push_back(columns[j][i * stride]);
        if (weighted_) weights_.push_back(weights[i]);
        ++m_;
    }
}

void FiniteRows::take(const Points& points, const double* weights) {
    const double* columns[] = {points.x, points.y};
    take(columns, 2, points.n, points.stride, weights);
}

void FiniteRows::take(const Points3& points, const double* weights) {
    const double* columns[] = {points.x, points.y, points.z};
    take(columns, 3, points.n, points.stride, weights);
}

// The buffer a fit over the packed rows writes its m_ inlier flags into, zeroed, or null when the
// caller wants no flags. Only whether `inliers` is null matters here. Call it after take and
// before spread.
std::uint8_t* FiniteRows::flags(const std::uint8_t* inliers) {
    if (inliers == nullptr) return nullptr;
    flags_.assign(static_cast<std::size_t>(m_), 0);
    return flags_.data();
}

// Maps the packed flags back onto input rows, with 0 for each dropped row. In the example above,
// flags {1, 0} become inliers {1, 0, 0}.
void FiniteRows::spread(std::uint8_t* inliers) const noexcept {
    if (inliers == nullptr) return;
    std::size_t k = 0;
    for (std::size_t i = 0; i < kept_.size(); ++i) inliers[i] = kept_[i] != 0 ? flags_[k++] : 0;
}

// Packed labels for a search over the kept rows, each starting at -1.
std::int64_t* FiniteRows::labels() {
    labels_.assign(static_cast<std::size_t>(m_), -1);
    return labels_.data();
}

// Spreads the packed labels back onto the n input rows, with -1 for each dropped row; unlike the
// flags overload, `assignment` must not be null.
void FiniteRows::spread(std::int64_t* assignment) const noexcept {
    std::size_t k = 0;
    for (std::size_t i = 0; i < kept_.size(); ++i) assignment[i] = kept_[i] != 0 ? labels_[k++] : -1;
}

// Only True or False is accepted; anything else is reported as an internal error.
bool read_omit(PyObject* obj, bool& out) noexcept {
    if (!PyBool_Check(obj)) {
        set_internal_error("omit must arrive as a bool");
        return false;
    }
    out = obj == Py_True;
    return true;
}

// An arc is measured only for a fit that ended ok or at max_iter with a finite center. Otherwise
// it returns false and leaves `arc` as it was, and the caller then stores NaN arc fields.
bool fill_arc(const FitResult& r, const Points& points, const double* weights, const std::uint8_t* keep,
              Workspace& work, Arc& arc) {
    const bool fitted = r.status == Status::ok || r.status == Status::max_iter;
    if (!fitted || !std::isfinite(r.center[0]) || !std::isfinite(r.center[1])) return false;
    arc = arc_coverage(points, weights, keep, r.center[0], r.center[1], work);
    return true;
}

namespace {

// FitRecord: one fit's numbers held as C values, each made a Python object
// only when read, so that returning a fit allocates one object. Immutable.
struct Record {
    // The Python object header comes first, so a PyObject* to a FitRecord can be cast to Record.
    PyObject_HEAD
    double cx, cy, r, rms, sigma, se_cx, se_cy, se_r;
    // Always 9 doubles; has_cov alone decides whether the getter shows them or returns None.
    double cov[9];
    double arc_start, arc_end, arc_fraction, threshold;
    long long n_points, n_trials, n_inliers;
    int n_iter, status, path;
    // Both hold 0 or 1, matching T_BOOL's reading of a char.
    char converged, has_cov;
};

// Each entry records a field's name, its C type and its offset in Record. The table is not given
// to the type as tp_members; the getters, set_field and the repr all walk it.
#define QUIRVEL_FIELD(name, type, doc) {#name, type, offsetof(Record, name), READONLY, doc}
// The order of this table is the order of __reduce__'s tuple, of the one-tuple constructor and of
// fields(). Reordering or inserting a field changes what a pickled tuple means.
PyMemberDef record_members[] = {
    QUIRVEL_FIELD(cx, T_DOUBLE, "center x"),
    QUIRVEL_FIELD(cy, T_DOUBLE, "center y"),
    QUIRVEL_FIELD(r, T_DOUBLE, "radius"),
    QUIRVEL_FIELD(rms, T_DOUBLE, "root mean square orthogonal distance of the points used"),
    QUIRVEL_FIELD(sigma, T_DOUBLE, "the noise estimate behind cov"),
    QUIRVEL_FIELD(se_cx, T_DOUBLE, "standard error of cx"),
    QUIRVEL_FIELD(se_cy, T_DOUBLE, "standard error of cy"),
    QUIRVEL_FIELD(se_r, T_DOUBLE, "standard error of r"),
    QUIRVEL_FIELD(n_points, T_LONGLONG, "points with positive weight that entered the fit"),
    QUIRVEL_FIELD(n_iter, T_INT, "iterations of the iterative stage"),
    QUIRVEL_FIELD(converged, T_BOOL, "True when the fit met its tolerance"),
    QUIRVEL_FIELD(status, T_INT, "how the fit ended, a Status value"),
    QUIRVEL_FIELD(path, T_INT, "what a geometric fit ran, as the core's path flags"),
    QUIRVEL_FIELD(arc_start, T_DOUBLE, "angle of the first point counter-clockwise; NaN without an arc"),
    QUIRVEL_FIELD(arc_end, T_DOUBLE, "arc_start plus the angle the points cover; NaN without an arc"),
    QUIRVEL_FIELD(arc_fraction, T_DOUBLE, "share of the full turn the points cover; NaN without an arc"),
    QUIRVEL_FIELD(n_trials, T_LONGLONG, "samples a consensus fit drew (0 for other fits)"),
    QUIRVEL_FIELD(n_inliers, T_LONGLONG, "points a consensus fit kept (0 for other fits)"),
    QUIRVEL_FIELD(threshold, T_DOUBLE, "the inlier band a consensus fit used (NaN for other fits)"),
    {nullptr, 0, 0, 0, nullptr},
};
#undef QUIRVEL_FIELD

// The fields in their order: the record's __reduce__ gives their values in
// it, and the constructor takes them so (or by name).
constexpr std::size_t record_scalars = std::size(record_members) - 1;
constexpr const char* cov_field = "cov";

// A double as a Python float; NaN as the module's one NaN object (see get_field).
PyObject* float_of(PyObject* self, double v) noexcept {
    // A non-NaN value becomes a new float. A NaN becomes a new reference to the module's shared
    // NaN, found through the type, which exec_module created with its module. Container equality
    // tests identity before ==, so tuples and dicts holding that one object compare equal.
    if (!std::isnan(v)) return PyFloat_FromDouble(v);
    PyObject* module = PyType_GetModule(Py_TYPE(self));
    return module == nullptr ? nullptr : Py_NewRef(state(module).nan);
}

// The getter of cov: None when has_cov is 0, otherwise a 9-tuple. A failed float_of makes tuple_of
// return null with the error set.
PyObject* record_cov(PyObject* self, void*) noexcept {
    const Record& rec = *reinterpret_cast<Record*>(self);
    if (!rec.has_cov) Py_RETURN_NONE;
    const double* c = rec.cov;
    return tuple_of({float_of(self, c[0]), float_of(self, c[1]), float_of(self, c[2]), float_of(self, c[3]),
                     float_of(self, c[4]), float_of(self, c[5]), float_of(self, c[6]), float_of(self, c[7]),
                     float_of(self, c[8])});
}

// One scalar field's value. Every NaN read is the module's one NaN object,
// as a result's fields were when they lived in a tuple: to_dict() of a
// result then equals itself even where a value is NaN.
PyObject* get_field(PyObject* self, const PyMemberDef& m) noexcept {
    // A double is read with memcpy at the member's offset and passed through float_of for the
    // shared NaN. Ints, long longs and bools go through PyMember_GetOne, which reads T_BOOL as
    // True or False.
    if (m.type == T_DOUBLE) {
        double v;
        std::memcpy(&v, reinterpret_cast<const char*>(self) + m.offset, sizeof v);
        return float_of(self, v);
    }
    return PyMember_GetOne(reinterpret_cast<const char*>(self), const_cast<PyMemberDef*>(&m));
}

PyObject* record_field(PyObject* self, void* closure) noexcept {
    return get_field(self, *static_cast<const PyMemberDef*>(closure));
}

// The getters: one per scalar field (closure: its PyMemberDef), then cov;
// made when the library is loaded, before any interpreter reads them.
std::array<PyGetSetDef, record_scalars + 2> make_record_getset() noexcept {
    // The array holds the 19 scalar getters, then cov, then a zeroed sentinel, hence
    // record_scalars + 2. No setters are given, so every field is read-only.
    std::array<PyGetSetDef, record_scalars + 2> getset{};
    for (std::size_t i = 0; i < record_scalars; ++i) {
        getset[i] = {record_members[i].name, record_field, nullptr, record_members[i].doc, &record_members[i]};
    }
    getset[record_scalars] = {cov_field, record_cov, nullptr,
                              "covariance of (cx, cy, r), its 9 row-major entries, or None", nullptr};
    return getset;
}
// Built during static initialisation, so Py_tp_getset can point into it before any module is
// created.
std::array<PyGetSetDef, record_scalars + 2> record_getset = make_record_getset();

// Sets one field from a Python value; false with an error set.
bool set_field(Record& rec, const char* name, PyObject* value) noexcept {
    // cov takes None, which only clears has_cov, or any sequence of exactly 9 numbers. An error
    // from making the tuple is kept as it is; a wrong length raises ValueError.
    if (std::strcmp(name, cov_field) == 0) {
        if (value == Py_None) {
            rec.has_cov = 0;
            return true;
        }
        Ref items = Ref::steal(PySequence_Tuple(value));
        if (!items || PyTuple_GET_SIZE(items.get()) != 9) {
            if (items) PyErr_SetString(PyExc_ValueError, "FitRecord: cov must be None or 9 numbers");
            return false;
        }
        for (Py_ssize_t i = 0; i < 9; ++i) {
            rec.cov[i] = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), i));
            // -1.0 can be a real entry, so only a pending error marks a failure.
            if (rec.cov[i] == -1.0 && PyErr_Occurred()) return false;
        }
        rec.has_cov = 1;
        return true;
    }
    // Finds the field by name in the table. Doubles take any value PyFloat_AsDouble converts,
    // bools must be exactly True or False, and the rest go through PyLong_AsLongLong.
    for (std::size_t i = 0; i < record_scalars; ++i) {
        const PyMemberDef& m = record_members[i];
        if (std::strcmp(name, m.name) != 0) continue;
        char* at = reinterpret_cast<char*>(&rec) + m.offset;
        if (m.type == T_DOUBLE) {
            const double v = PyFloat_AsDouble(value);
            if (v == -1.0 && PyErr_Occurred()) return false;
            std::memcpy(at, &v, sizeof v);
        } else if (m.type == T_BOOL) {
            if (!PyBool_Check(value)) {
                PyErr_Format(PyExc_TypeError, "FitRecord: %s must be a bool", name);
                return false;
            }
            *at = static_cast<char>(value == Py_True);
        } else {
            const long long v = PyLong_AsLongLong(value);
            if (v == -1 && PyErr_Occurred()) return false;
            if (m.type == T_LONGLONG) {
                std::memcpy(at, &v, sizeof v);
            } else {
                // A value stored in an int field must survive the narrowing: n_iter = 2**31 does
                // not, so it raises OverflowError.
                const int small = static_cast<int>(v);
                if (small != v) {
                    PyErr_Format(PyExc_OverflowError, "FitRecord: %s out of range", name);
                    return false;
                }
                std::memcpy(at, &small, sizeof small);
            }
        }
        return true;
    }
    // An unknown name, whether given as a keyword or reached by no match, raises TypeError.
    PyErr_Format(PyExc_TypeError, "FitRecord has no field %s", name);
    return false;
}

// A record whose numbers are NaN, counts 0, cov None, status OK.
void clear_record(Record& rec) noexcept {
    // The base state of a constructed record before any field given by the caller is applied.
    const double nan = FitResult::nan();
    rec.cx = rec.cy = rec.r = rec.rms = rec.sigma = rec.se_cx = rec.se_cy = rec.se_r = nan;
    for (double& c : rec.cov) c = nan;
    rec.arc_start = rec.arc_end = rec.arc_fraction = rec.threshold = nan;
    rec.n_points = rec.n_trials = rec.n_inliers = 0;
    rec.n_iter = rec.status = rec.path = 0;
    rec.converged = rec.has_cov = 0;
}

// FitRecord(**fields): the fields given by name, the others as clear_record
// leaves them; or FitRecord(values), values in the order of __reduce__.
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // Accepts no arguments, keywords only, or one positional tuple, which is __reduce__'s form. A
    // positional tuple with a non-empty kwargs is refused, but an empty kwargs dict with it is
    // allowed.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1 || (nargs == 1 && kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "FitRecord takes its fields by name, or one tuple of them all");
        return nullptr;
    }
    // tp_alloc zero-fills, and clear_record then puts in the NaNs. While self is held in a Ref,
    // any early return frees the half-built record.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Record& rec = *reinterpret_cast<Record*>(self.get());
    clear_record(rec);
    if (nargs == 1) {
        PyObject* values = PyTuple_GET_ITEM(args, 0);
        // The tuple must hold all 19 scalars plus cov, so 20 entries; a shorter or longer one is
        // refused rather than padded.
        if (!PyTuple_Check(values) || PyTuple_GET_SIZE(values) != static_cast<Py_ssize_t>(record_scalars) + 1) {
            PyErr_SetString(PyExc_TypeError, "FitRecord: a tuple of every field's value was expected");
            return nullptr;
        }
        for (std::size_t i = 0; i < record_scalars; ++i) {
            if (!set_field(rec, record_members[i].name, PyTuple_GET_ITEM(values, static_cast<Py_ssize_t>(i)))) {
                return nullptr;
            }
        }
        if (!set_field(rec, cov_field, PyTuple_GET_ITEM(values, static_cast<Py_ssize_t>(record_scalars)))) {
            return nullptr;
        }
        return self.release();
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        // Fields are applied in the dict's order, each through set_field, so the first bad name or
        // value ends construction with its error.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* name = PyUnicode_AsUTF8(key);
            if (name == nullptr || !set_field(rec, name, value)) return nullptr;
        }
    }
    return self.release();
}

// The values of every field, in the order of record_members and then cov.
PyObject* record_values(PyObject* self) noexcept {
    // Each NaN is the shared object, and cov is None or a 9-tuple. Fed back to record_new, this
    // tuple rebuilds an equal record.
    Ref values = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(record_scalars) + 1));
    if (!values) return nullptr;
    for (std::size_t i = 0; i < record_scalars; ++i) {
        PyObject* v = get_field(self, record_members[i]);
        if (v == nullptr) return nullptr;
        PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), v);
    }
    PyObject* cov = record_cov(self, nullptr);
    if (cov == nullptr) return nullptr;
    PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(record_scalars), cov);
    return values.release();
}

// Returns (FitRecord, (values,)), so unpickling calls FitRecord(values) and takes the one-tuple
// path of record_new.
PyObject* record_reduce(PyObject* self, PyObject*) noexcept {
    Ref values = Ref::steal(record_values(self));
    if (!values) return nullptr;
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)), values.get());
}

// Builds "FitRecord(name=repr, ...)" with cov last, e.g. "FitRecord(cx=1.0, ..., cov=None)".
PyObject* record_repr(PyObject* self) noexcept {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    // add_part takes over `value`: it returns false if the getter failed and otherwise releases
    // the value once it has been formatted.
    const auto add_part = [&](const char* name, PyObject* value) {
        if (value == nullptr) return false;
        Ref part = Ref::steal(PyUnicode_FromFormat("%s=%R", name, value));
        Py_DECREF(value);
        return part && PyList_Append(parts.get(), part.get()) == 0;
    };
    for (std::size_t i = 0; i < record_scalars; ++i) {
        if (!add_part(record_members[i].name, get_field(self, record_members[i]))) {
            return nullptr;
        }
    }
    if (!add_part(cov_field, record_cov(self, nullptr))) return nullptr;
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(sep.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("FitRecord(%U)", joined.get());
}

// A class method giving the 20 names in __reduce__'s order, cov last.
PyObject* record_fields(PyObject* type, PyObject*) noexcept {
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(record_scalars) + 1));
    if (!names) return nullptr;
    for (std::size_t i = 0; i <= record_scalars; ++i) {
        PyObject* name = PyUnicode_FromString(i < record_scalars ? record_members[i].name : cov_field);
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name);
    }
    (void)type;
    return names.release();
}

PyMethodDef record_methods[] = {
    {"__reduce__", record_reduce, METH_NOARGS, nullptr},
    {"fields", record_fields, METH_NOARGS | METH_CLASS, "fields() -> the names of the fields, in __reduce__'s order."},
    {nullptr, nullptr, 0, nullptr},
};

// record_new is the only constructor and there is no tp_init, so once built a record cannot
// change.
PyType_Slot record_slots[] = {
    {Py_tp_doc, const_cast<char*>("One circle fit as the core returns it; quirvel.circles.CircleFit wraps it.")},
    {Py_tp_new, reinterpret_cast<void*>(record_new)},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
    {Py_tp_getset, record_getset.data()},
    {Py_tp_methods, record_methods},
    {0, nullptr},
};

// One circle in space, as binding_3d.cpp's make_fit3d_result fills it.
PyStructSequence_Field fit3d_record_fields[] = {
    {"center", "(x, y, z)"},
    {"normal", "unit normal of the plane, (x, y, z)"},
    {"radius", "radius"},
    {"rms", "root mean square 3-D distance"},
    {"plane_rms", "root mean square distance from the plane"},
    {"basis", "two unit vectors in the plane, 6 row-major entries"},
    {"center_stderr", "standard errors of the center, (x, y, z)"},
    {"radius_stderr", "standard error of the radius"},
    {"normal_stderr", "standard error of the normal's direction, radians"},
    {"n_points", "points with positive weight that entered the fit"},
    {"n_iter", "iterations of the 3-D refinement"},
    {"status", "how the fit ended, a Status value"},
    {"in_plane", "the FitRecord of the fit in the plane"},
    {"n_trials", "samples a consensus fit drew (0 for other fits)"},
    {"threshold", "the inlier band a consensus fit used (NaN for other fits)"},
    {nullptr, nullptr},
};

// Every field is a sequence field, so the record unpacks and indexes as a 15-tuple.
PyStructSequence_Desc fit3d_record_desc = {
    "quirvel.circles._core.Fit3dRecord",
    "One circle fit in space, as the core returns it; quirvel.circles.Circle3DFit wraps it.",
    fit3d_record_fields,
    static_cast<int>(std::size(fit3d_record_fields)) - 1,
};

// What the search for every circle found, as binding_find.cpp fills it.
PyStructSequence_Field find_record_fields[] = {
    {"n_trials", "samples the search drew"},
    {"circles", "a FitRecord per circle, most points first"},
    {nullptr, nullptr},
};

// Two fields, both visible as a tuple.
PyStructSequence_Desc find_record_desc = {
    "quirvel.circles._core.FindRecord",
    "Every circle the search found, as the core returns them.",
    find_record_fields,
    static_cast<int>(std::size(find_record_fields)) - 1,
};

// Py_TPFLAGS_BASETYPE is absent, so FitRecord cannot be subclassed; IMMUTABLETYPE refuses
// attribute assignment on the type itself.
PyType_Spec record_spec = {
    "quirvel.circles._core.FitRecord",
    sizeof(Record),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    record_slots,
};

}  // namespace

// Allocates straight through tp_alloc, bypassing record_new and its checks, and copies every
// field. Without an arc or tally, those fields get NaN or 0. cov is copied even when with_cov is
// false; has_cov then hides it. Returns a new reference, or null with the error set.
PyObject* make_fit_result(PyObject* module, const FitResult& r, bool with_cov, const Arc* arc,
                          const RobustTally* tally) noexcept {
    PyTypeObject* type = state(module).fit_record;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Record& rec = *reinterpret_cast<Record*>(self);
    const double nan = FitResult::nan();
    rec.cx = r.center[0];
    rec.cy = r.center[1];
    rec.r = r.radius;
    rec.rms = r.rms;
    rec.sigma = r.sigma;
    rec.se_cx = r.stderr_[0];
    rec.se_cy = r.stderr_[1];
    rec.se_r = r.stderr_[2];
    std::memcpy(rec.cov, r.cov, sizeof rec.cov);
    rec.has_cov = static_cast<char>(with_cov);
    rec.n_points = r.n_points;
    rec.n_iter = r.n_iter;
    rec.converged = static_cast<char>(r.converged);
    rec.status = static_cast<int>(r.status);
    rec.path = r.path;
    rec.arc_start = arc == nullptr ? nan : arc->start;
    rec.arc_end = arc == nullptr ? nan : arc->end;
    rec.arc_fraction = arc == nullptr ? nan : arc->fraction;
    rec.n_trials = tally == nullptr ? 0 : tally->n_trials;
    rec.n_inliers = tally == nullptr ? 0 : tally->n_inliers;
    rec.threshold = tally == nullptr ? nan : tally->threshold;
    return self;
}

// Every internal error shares this RuntimeError prefix.
void set_internal_error(const char* what) noexcept {
    PyErr_Format(PyExc_RuntimeError, "quirvel.circles internal error: %s", what);
}

namespace {

// _pass_build(name=None, /) -> the name of the build of the passes that
// runs ("baseline" or "avx2"); with a name, that build from now on
// (ValueError when the CPU does not run it). For the check that the builds
// give the same bits; not part of the API.
PyObject* entry_pass_build(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // The index into names is the PassBuild value: 0 is baseline, 1 is avx2.
    static constexpr const char* names[] = {"baseline", "avx2"};
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "_pass_build takes at most one argument");
        return nullptr;
    }
    if (nargs == 1 && args[0] != Py_None) {
        // A non-str raises TypeError. A str that cannot be encoded as UTF-8 keeps the error
        // PyUnicode_AsUTF8 set.
        const char* name = PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8(args[0]) : nullptr;
        if (name == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_pass_build takes a str");
            return nullptr;
        }
        int found = -1;
        for (int b = 0; b < 2; ++b) {
            if (std::strcmp(name, names[b]) == 0) found = b;
        }
        // An unknown name and a build this CPU cannot run both raise ValueError. With no name or
        // None, nothing changes and only the current build is reported.
        if (found < 0 || !force_pass_build(static_cast<PassBuild>(found))) {
            PyErr_Format(PyExc_ValueError, "no pass build %R on this CPU", args[0]);
            return nullptr;
        }
    }
    return PyUnicode_FromString(names[static_cast<int>(pass_build())]);
}

// Every entry is METH_FASTCALL; its function is cast to PyCFunction by way of void (*)(), the
// usual way to convert a function pointer of another signature.
PyMethodDef methods[] = {
    {"_pass_build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_pass_build)), METH_FASTCALL,
     "_pass_build(name=None, /) -> the build of the passes that runs; with a name, force it (checks only)."},
    {"first_nonfinite", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_first_nonfinite)),
     METH_FASTCALL, "first_nonfinite(points, /) -> int: the first row with NaN or infinity, or -1."},
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit)), METH_FASTCALL,
     "fit(points, weights, inliers, options, omit, /) -> FitRecord | int: one fit, or the first non-finite row."},
    {"residuals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_residuals)), METH_FASTCALL,
     "residuals(points, cx, cy, r, out, /) -> None: signed orthogonal distances into out."},
    {"fit_robust", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit_robust)), METH_FASTCALL,
     "fit_robust(points, weights, inliers, options, consensus, refine, radius_min, radius_max, omit, /) -> "
     "FitRecord | int: one consensus fit."},
    {"group_labels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_group_labels)),
     METH_FASTCALL, "group_labels(labels, order, /) -> bytes: rows sorted by label, and the groups' offsets."},
    {"fit_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit_many)),
     METH_FASTCALL, "fit_many(points, offsets, order, weights, options, consensus, nan_policy, threads, outputs, /)."},
    {"fit_many_3d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit_many_3d)),
     METH_FASTCALL,
     "fit_many_3d(points, offsets, order, weights, options, refine_3d, consensus, nan_policy, threads, outputs, /)."},
    {"fit_3d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit_3d)), METH_FASTCALL,
     "fit_3d(points, weights, inliers, options, refine_3d, consensus, omit, /) -> Fit3dRecord | int: one circle "
     "in space."},
    {"install_fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_install_fit)), METH_FASTCALL,
     "install_fit(facade, result_type, ndarray, paths, doc, /) -> the native entry of fit."},
    {"install_fit_3d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_install_fit_3d)),
     METH_FASTCALL, "install_fit_3d(facade, result_type, ndarray, paths, doc, /) -> the native entry of fit_3d."},
    {"install_fit_robust", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_install_fit_robust)),
     METH_FASTCALL,
     "install_fit_robust(facade, result_type, ndarray, names, doc, zeros, bool_dtype, /) -> the native entry of "
     "fit_robust."},
    {"find", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_find)), METH_FASTCALL,
     "find(points, weights, assignment, options, find_options, omit, /) -> FindRecord | int: every circle in "
     "the points."},
    {nullptr, nullptr, 0, nullptr},
};

// A tuple of the names, in the order of the enum values they stand for.
template <std::size_t N>
PyObject* names(const char* const (&list)[N]) noexcept {
    // Interned names in a tuple whose index i is the enum value i.
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* name = PyUnicode_InternFromString(list[i]);
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
    }
    return tuple.release();
}

// Each name list must have one entry per enum value up to its last, so adding a value without a
// name stops the build.
static_assert(std::size(Api::method_names) == static_cast<std::size_t>(Method::geometric) + 1);
static_assert(std::size(Api::loss_names) == static_cast<std::size_t>(Loss::tukey) + 1);
static_assert(std::size(Api::estimator_names) == static_cast<std::size_t>(Estimator::lmeds) + 1);
static_assert(std::size(Api::status_names) == static_cast<std::size_t>(Status::no_consensus) + 1);

// A null value means the call that made it has already set an error. PyModule_AddObjectRef does
// not steal, so the value is released whether or not the add worked.
int add(PyObject* module, const char* name, PyObject* value) noexcept {
    // PyModule_Add steals value, null included, only from 3.13 on.
    if (value == nullptr) return -1;
    const int failed = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return failed;
}

// Every rule the facade and the command line share with the core: the
// names of the enums' values, the defaults and the limits.
int exec_module(PyObject* module) noexcept {
    // The NaN object is made first, since float_of needs it for any record. FitRecord is created
    // from the module so that PyType_GetModule can find this state from a record. The state keeps
    // its own references besides the module attributes.
    State& st = state(module);
    st.nan = PyFloat_FromDouble(FitResult::nan());
    if (st.nan == nullptr) return -1;
    st.fit_record = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &record_spec, nullptr));
    if (st.fit_record == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "FitRecord", reinterpret_cast<PyObject*>(st.fit_record)) != 0) return -1;
    if (!add_option_types(module)) return -1;
    st.fit3d_record = PyStructSequence_NewType(&fit3d_record_desc);
    if (st.fit3d_record == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "Fit3dRecord", reinterpret_cast<PyObject*>(st.fit3d_record)) != 0) return -1;
    st.find_record = PyStructSequence_NewType(&find_record_desc);
    if (st.find_record == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "FindRecord", reinterpret_cast<PyObject*>(st.find_record)) != 0) return -1;
    // || stops at the first failed add, so the later name tuples and numbers are never made, and
    // nothing is left unreleased.
    const bool failed =
        add(module, "METHODS", names(Api::method_names)) != 0 || add(module, "LOSSES", names(Api::loss_names)) != 0 ||
        add(module, "ESTIMATORS", names(Api::estimator_names)) != 0 ||
        add(module, "STATUSES", names(Api::status_names)) != 0 ||
        add(module, "MAX_ITER", PyLong_FromLong(Api::max_iter)) != 0 ||
        add(module, "TOL", PyFloat_FromDouble(Api::tol)) != 0 ||
        add(module, "SMALLEST_TOL", PyFloat_FromDouble(Api::smallest_tol)) != 0 ||
        add(module, "MAX_TRIALS", PyLong_FromLong(Api::max_trials)) != 0 ||
        add(module, "FIND_MAX_TRIALS", PyLong_FromLong(Find::max_trials)) != 0 ||
        add(module, "FIND_MIN_POINTS", PyLong_FromLong(Find::min_points)) != 0 ||
        add(module, "CONFIDENCE", PyFloat_FromDouble(Api::confidence)) != 0 ||
        add(module, "NO_FINITE_MINIMUM_RADIUS", PyFloat_FromDouble(Degenerate::no_finite_minimum_radius)) != 0 ||
        add(module, "COINCIDENT_RATIO", PyFloat_FromDouble(Degenerate::coincident_ratio)) != 0 ||
        add(module, "PATH_SEED_USER", PyLong_FromLong(path_seed_user)) != 0 ||
        add(module, "PATH_LM", PyLong_FromLong(path_lm)) != 0 ||
        add(module, "PATH_CHERNOV_LESORT", PyLong_FromLong(path_chernov_lesort)) != 0 ||
        add(module, "PATH_SEED_KASA", PyLong_FromLong(path_seed_kasa)) != 0;
    return failed ? -1 : 0;
}

// Reports every object the state holds to the garbage collector, then those the native entries
// hold; the first nonzero result is returned.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    // With no state there is nothing to visit.
    if (st == nullptr) return 0;
    Py_VISIT(st->fit_record);
    Py_VISIT(st->fit_options);
    Py_VISIT(st->consensus_options);
    Py_VISIT(st->find_options);
    Py_VISIT(st->find_record);
    Py_VISIT(st->nan);
    Py_VISIT(st->fit3d_record);
    if (const int failed = visit_fit_entry(st->fit_entry, visit, arg); failed != 0) return failed;
    if (const int failed = visit_robust_entry(st->robust_entry, visit, arg); failed != 0) return failed;
    return visit_fit3d_entry(st->fit3d_entry, visit, arg);
}

// Py_CLEAR nulls each pointer after releasing it, so a second call releases nothing twice.
int clear_module(PyObject* module) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (st == nullptr) return 0;
    Py_CLEAR(st->fit_record);
    Py_CLEAR(st->fit_options);
    Py_CLEAR(st->consensus_options);
    Py_CLEAR(st->find_options);
    Py_CLEAR(st->find_record);
    Py_CLEAR(st->nan);
    Py_CLEAR(st->fit3d_record);
    clear_fit_entry(st->fit_entry);
    clear_fit3d_entry(st->fit3d_entry);
    clear_robust_entry(st->robust_entry);
    return 0;
}

// Drops the Python references first, then frees the entries' memory and nulls each pointer, so a
// repeated free finds nothing to free.
void free_module(void* module) {
    clear_module(static_cast<PyObject*>(module));
    State* st = static_cast<State*>(PyModule_GetState(static_cast<PyObject*>(module)));
    if (st == nullptr) return;
    free_fit_entry(st->fit_entry);
    st->fit_entry = nullptr;
    free_fit3d_entry(st->fit3d_entry);
    st->fit3d_entry = nullptr;
    free_robust_entry(st->robust_entry);
    st->robust_entry = nullptr;
}

// Multi-phase initialisation: creating the module runs exec_module, whose -1 makes the import
// fail.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The module's state is its own types, one set per interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

// The interpreter allocates sizeof(State) zero-filled bytes per module, so each pointer in State
// starts null until exec_module fills it.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quirvel.circles._core",
    "The native core of quirvel.circles; use the functions of quirvel.circles.",
    sizeof(State),
    methods,
    slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

}  // namespace quirvel::circles::binding

// Exported with default visibility so the interpreter finds the symbol even when the rest is
// hidden. Returning the definition leaves creation and execution to the interpreter.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
    return PyModuleDef_Init(&quirvel::circles::binding::module_def);
}

// The option records the facade hands the core: FitOptions (a fit's method,
// loss and limits), ConsensusOptions (what a consensus fit is asked) and
// FindOptions (the search for every circle, but for its refit).
// Each instance holds the core's own struct, checked once when it is made,
// so an entry reads it by one type test and one copy; the facade reads its
// fields back by name, and keeps the records of the default calls for reuse
// (they are immutable).
#include "binding.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>

namespace quirvel::circles::binding {

namespace {

// The Python object that carries a core FitOptions as its payload; the member table reads each
// field in place at its offset inside value.
struct FitOptionsObject {
    PyObject_HEAD
    FitOptions value;
};

// Same layout for ConsensusOptions: the Python header followed by the core struct, copied out
// whole by read_consensus.
struct ConsensusObject {
    PyObject_HEAD
    ConsensusOptions value;
};

// Same layout for FindOptions; its refine_options part is never exposed as a member and is
// overwritten by read_find_options.
struct FindObject {
    PyObject_HEAD
    FindOptions value;
};

// The enum fields are exposed through T_UBYTE, which reads exactly one byte at the field's offset,
// so each enum must be one byte wide for the value to read back correctly.
static_assert(sizeof(Method) == 1 && sizeof(Loss) == 1 && sizeof(Estimator) == 1, "read as T_UBYTE");

// The member's offset is the payload's offset in the object plus the field's offset in the core
// struct; READONLY keeps Python from writing the fields, so a record cannot change after its
// constructor checked it.
#define QUIRVEL_OPTION(object, name, type, doc) \
    {#name, type, offsetof(object, value) + offsetof(decltype(object::value), name), READONLY, doc}

// init is left out here because it is a three-double array paired with has_init; the getter below
// exposes it instead.
PyMemberDef fit_option_members[] = {
    QUIRVEL_OPTION(FitOptionsObject, method, T_UBYTE, "the method, a value of the core's Method"),
    QUIRVEL_OPTION(FitOptionsObject, loss, T_UBYTE, "the loss, a value of the core's Loss"),
    QUIRVEL_OPTION(FitOptionsObject, f_scale, T_DOUBLE, "the loss scale; 0 for \"mad\""),
    QUIRVEL_OPTION(FitOptionsObject, radius, T_DOUBLE, "the known radius; 0 when not known"),
    QUIRVEL_OPTION(FitOptionsObject, max_iter, T_INT, "accepted steps at most"),
    QUIRVEL_OPTION(FitOptionsObject, tol, T_DOUBLE, "the relative tolerance on cost and step"),
    QUIRVEL_OPTION(FitOptionsObject, want_cov, T_BOOL, "whether the result carries its covariance"),
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef consensus_members[] = {
    QUIRVEL_OPTION(ConsensusObject, estimator, T_UBYTE, "the estimator, a value of the core's Estimator"),
    QUIRVEL_OPTION(ConsensusObject, threshold, T_DOUBLE, "the inlier band; 0 to find one from the data"),
    QUIRVEL_OPTION(ConsensusObject, max_trials, T_INT, "samples drawn at most"),
    QUIRVEL_OPTION(ConsensusObject, confidence, T_DOUBLE, "the probability of a clean sample that ends the draw"),
    QUIRVEL_OPTION(ConsensusObject, key, T_ULONGLONG, "the sampler's key"),
    {nullptr, 0, 0, 0, nullptr},
};

// T_PYSSIZET and T_LONGLONG read a Py_ssize_t and a long long at the field's offset; this check
// makes those widths match ptrdiff_t and int64 fields read through them.
static_assert(sizeof(std::ptrdiff_t) == sizeof(Py_ssize_t) && sizeof(std::int64_t) == sizeof(long long));

// refine_options has no member: the search's refit options come from a separate FitOptions record.
PyMemberDef find_members[] = {
    QUIRVEL_OPTION(FindObject, threshold, T_DOUBLE, "one inlier band for every circle; 0 for each circle's own"),
    QUIRVEL_OPTION(FindObject, min_points, T_PYSSIZET, "the points a circle needs; 0 for the core's default"),
    QUIRVEL_OPTION(FindObject, max_circles, T_PYSSIZET, "circles at most"),
    QUIRVEL_OPTION(FindObject, radius_min, T_DOUBLE, "the smallest radius of a circle"),
    QUIRVEL_OPTION(FindObject, radius_max, T_DOUBLE, "the largest radius of a circle"),
    QUIRVEL_OPTION(FindObject, min_arc, T_DOUBLE, "the share of the turn a circle's points cover at least"),
    QUIRVEL_OPTION(FindObject, max_trials, T_LONGLONG, "samples over the whole search at most"),
    QUIRVEL_OPTION(FindObject, key, T_ULONGLONG, "the sampler's key"),
    QUIRVEL_OPTION(FindObject, refine, T_BOOL, "whether each circle's points are refitted"),
    {nullptr, 0, 0, 0, nullptr},
};

#undef QUIRVEL_OPTION

// Builds a fresh (cx, cy, r) tuple on each access, or returns None when the constructor got
// init=None and left has_init false.
PyObject* fit_option_init(PyObject* self, void*) noexcept {
    const FitOptions& value = reinterpret_cast<FitOptionsObject*>(self)->value;
    if (!value.has_init) Py_RETURN_NONE;
    return Py_BuildValue("(ddd)", value.init[0], value.init[1], value.init[2]);
}

PyGetSetDef fit_option_getset[] = {
    {"init", fit_option_init, nullptr, "the start (cx, cy, r), or None for the Hyper seed", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The keyword arguments of a record's constructor (a vectorcall: no
// dict is made), every one required, into out in the order of names. Sets
// RuntimeError (the facade is the only caller) and returns false when one
// is missing or another is given.
template <std::size_t N>
bool keywords(const char* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
              const char* const (&names)[N], PyObject* (&out)[N]) noexcept {
    // The number of keywords passed; a call with no keywords gives a null kwnames.
    const Py_ssize_t given = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Positional arguments are refused, and the keyword count must equal N, so once each name is
    // matched at most once, all N are present.
    bool ok = PyVectorcall_NARGS(nargsf) == 0 && given == static_cast<Py_ssize_t>(N);
    // Cleared first so that a second keyword naming an already-filled field is caught as a
    // duplicate below.
    for (PyObject*& value : out) value = nullptr;
    for (std::size_t k = 0; ok && k < N; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
        // The facade names the fields in their order: their place is tried first.
        std::size_t i = k;
        while (i < k + N && PyUnicode_CompareWithASCIIString(key, names[i % N]) != 0) ++i;
        // The search starts at the keyword's own position and wraps around once. Example with
        // names {a, b, c} and keywords (b, a, c): b is tried against a, then matches b at i = 1; a
        // is tried against b and c, then matches at i = 3, so out[0]. i reaching k + N means no
        // name matched.
        ok = i < k + N && out[i % N] == nullptr;
        if (ok) out[i % N] = args[k];
    }
    // One message covers a positional argument, a wrong count, an unknown name and a duplicate.
    if (!ok) {
        PyErr_Format(PyExc_RuntimeError, "quirvel.circles internal error: %s takes its %zd fields by name", type,
                     static_cast<Py_ssize_t>(N));
    }
    return ok;
}

// Null, with the RuntimeError that names the field the facade got wrong.
PyObject* bad_field(const char* type, const char* name) noexcept {
    // Used as the return value of a constructor, so every failed field check ends the call with
    // null and this message.
    PyErr_Format(PyExc_RuntimeError, "quirvel.circles internal error: %s.%s is not what the facade builds", type,
                 name);
    return nullptr;
}

// FitOptions(method=, loss=, f_scale=, radius=, init=, max_iter=, tol=,
// want_cov=): exact ints and floats, init None or a tuple of 3 floats.
PyObject* fit_options_call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    // The callable is the type itself, because this function is installed as the type's
    // vectorcall.
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    static constexpr const char* names[] = {"method", "loss", "f_scale", "radius", "init", "max_iter", "tol",
                                            "want_cov"};
    PyObject* v[std::size(names)];
    // After this, v holds borrowed references in the order of names, whatever order the keywords
    // came in.
    if (!keywords("FitOptions", args, nargsf, kwnames, names, v)) return nullptr;
    FitOptions options;
    long method = 0;
    long loss = 0;
    long max_iter = 0;
    const char* type_name = "FitOptions";
    // Method and Loss values are accepted only between 0 and the bounds passed here, so the casts
    // below yield a value the read_int check admitted.
    if (!read_int(v[0], 0, static_cast<long>(Method::geometric), method)) return bad_field(type_name, names[0]);
    if (!read_int(v[1], 0, static_cast<long>(Loss::tukey), loss)) return bad_field(type_name, names[1]);
    if (!read_float(v[2], options.f_scale)) return bad_field(type_name, names[2]);
    if (!read_float(v[3], options.radius)) return bad_field(type_name, names[3]);
    // None leaves has_init false, which the getter reports as None.
    if (v[4] != Py_None) {
        // Only an exact tuple of length 3 is taken; a list or a tuple subclass is refused.
        bool ok = PyTuple_CheckExact(v[4]) && PyTuple_GET_SIZE(v[4]) == 3;
        for (Py_ssize_t i = 0; ok && i < 3; ++i) ok = read_float(PyTuple_GET_ITEM(v[4], i), options.init[i]);
        if (!ok) return bad_field(type_name, names[4]);
        options.has_init = true;
    }
    // At least 1 and no more than int's maximum, so the narrowing cast at assignment cannot
    // truncate.
    if (!read_int(v[5], 1, std::numeric_limits<int>::max(), max_iter)) return bad_field(type_name, names[5]);
    if (!read_float(v[6], options.tol)) return bad_field(type_name, names[6]);
    // Only the bool objects pass, and the value is then read by identity with Py_True.
    if (!PyBool_Check(v[7])) return bad_field(type_name, names[7]);
    // The enums and the int are written only after every field passed its check, so no partly
    // checked options reach an object.
    options.method = static_cast<Method>(method);
    options.loss = static_cast<Loss>(loss);
    options.max_iter = static_cast<int>(max_iter);
    options.want_cov = v[7] == Py_True;
    // The object is allocated last; on a failed allocation null is returned with the allocator's
    // error, and on success the checked struct is copied into its payload.
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<FitOptionsObject*>(self)->value = options;
    return self;
}

// ConsensusOptions(estimator=, threshold=, max_trials=, confidence=, key=):
// exact ints and floats, the key below 2**64.
PyObject* consensus_call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    static constexpr const char* names[] = {"estimator", "threshold", "max_trials", "confidence", "key"};
    PyObject* v[std::size(names)];
    if (!keywords("ConsensusOptions", args, nargsf, kwnames, names, v)) return nullptr;
    ConsensusOptions options;
    long estimator = 0;
    long max_trials = 0;
    // The estimator is bounded by the value of Estimator::lmeds, and max_trials below by int's
    // range, as for FitOptions.
    if (!read_int(v[0], 0, static_cast<long>(Estimator::lmeds), estimator)) {
        return bad_field("ConsensusOptions", names[0]);
    }
    if (!read_float(v[1], options.threshold)) return bad_field("ConsensusOptions", names[1]);
    if (!read_int(v[2], 1, std::numeric_limits<int>::max(), max_trials)) {
        return bad_field("ConsensusOptions", names[2]);
    }
    if (!read_float(v[3], options.confidence)) return bad_field("ConsensusOptions", names[3]);
    if (!read_key(v[4], options.key)) return bad_field("ConsensusOptions", names[4]);
    options.estimator = static_cast<Estimator>(estimator);
    options.max_trials = static_cast<int>(max_trials);
    // As in fit_options_call, allocation follows every check and the struct is copied in whole.
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<ConsensusObject*>(self)->value = options;
    return self;
}

// FindOptions(threshold=, min_points=, max_circles=, radius_min=,
// radius_max=, min_arc=, max_trials=, key=, refine=): exact ints and floats,
// refine a bool.
PyObject* find_call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    static constexpr const char* names[] = {"threshold",  "min_points", "max_circles", "radius_min", "radius_max",
                                            "min_arc",    "max_trials", "key",         "refine"};
    PyObject* v[std::size(names)];
    if (!keywords("FindOptions", args, nargsf, kwnames, names, v)) return nullptr;
    const char* type_name = "FindOptions";
    // The upper bound for the counts below; min_points may be 0 (the core's default), while
    // max_circles and max_trials must be at least 1.
    const long most = std::numeric_limits<long>::max();
    FindOptions options;
    long min_points = 0;
    long max_circles = 0;
    long max_trials = 0;
    if (!read_float(v[0], options.threshold)) return bad_field(type_name, names[0]);
    if (!read_int(v[1], 0, most, min_points)) return bad_field(type_name, names[1]);
    if (!read_int(v[2], 1, most, max_circles)) return bad_field(type_name, names[2]);
    if (!read_float(v[3], options.radius_min)) return bad_field(type_name, names[3]);
    if (!read_float(v[4], options.radius_max)) return bad_field(type_name, names[4]);
    if (!read_float(v[5], options.min_arc)) return bad_field(type_name, names[5]);
    if (!read_int(v[6], 1, most, max_trials)) return bad_field(type_name, names[6]);
    if (!read_key(v[7], options.key)) return bad_field(type_name, names[7]);
    if (!PyBool_Check(v[8])) return bad_field(type_name, names[8]);
    // The checked longs are stored into the struct's count fields only after every field has
    // passed.
    options.min_points = min_points;
    options.max_circles = max_circles;
    options.max_trials = max_trials;
    options.refine = v[8] == Py_True;
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<FindObject*>(self)->value = options;
    return self;
}

// A record made with a dict of keywords (FitOptions(**fields)) goes
// through the type's vectorcall too.
PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // Packs the tuple and dict into the vectorcall form, so a dict call passes through the same
    // keyword checks; positional arguments in args are still refused there.
    return PyVectorcall_Call(reinterpret_cast<PyObject*>(type), args, kwargs);
}

// "Type(name=value, ...)" over the members, then the getters.
PyObject* options_repr(PyObject* self) noexcept {
    // Builds the text by asking the object for each attribute, so member values and getter results
    // are rendered by their own reprs.
    PyTypeObject* type = Py_TYPE(self);
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    // Returns false with the Python error left set when getting, formatting or appending fails,
    // and the repr then returns null.
    const auto add = [&](const char* name) {
        Ref value = Ref::steal(PyObject_GetAttrString(self, name));
        if (!value) return false;
        Ref part = Ref::steal(PyUnicode_FromFormat("%s=%R", name, value.get()));
        return part && PyList_Append(parts.get(), part.get()) == 0;
    };
    // Members come first in table order, then getters, so a FitOptions prints with init last, as
    // "FitOptions(method=..., ..., want_cov=..., init=None)".
    for (const PyMemberDef* m = type->tp_members; m != nullptr && m->name != nullptr; ++m) {
        if (!add(m->name)) return nullptr;
    }
    for (const PyGetSetDef* g = type->tp_getset; g != nullptr && g->name != nullptr; ++g) {
        if (!add(g->name)) return nullptr;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(sep.get(), parts.get()));
    if (!joined) return nullptr;
    // Drops the module path: "quirvel.circles._core.FitOptions" prints as "FitOptions".
    const char* dot = std::strrchr(type->tp_name, '.');
    return PyUnicode_FromFormat("%s(%U)", dot == nullptr ? type->tp_name : dot + 1, joined.get());
}

// tp_new routes dict-style construction through the vectorcall; the type's own vectorcall is set
// after creation in add_option_types.
PyType_Slot fit_options_slots[] = {
    {Py_tp_doc, const_cast<char*>("A fit's options as the core reads them; made by the facade's checks.")},
    {Py_tp_new, reinterpret_cast<void*>(options_new)},
    {Py_tp_repr, reinterpret_cast<void*>(options_repr)},
    {Py_tp_members, fit_option_members},
    {Py_tp_getset, fit_option_getset},
    {0, nullptr},
};

// ConsensusOptions and FindOptions have no getters, so their repr lists members only.
PyType_Slot consensus_slots[] = {
    {Py_tp_doc, const_cast<char*>("A consensus fit's options as the core reads them; made by the facade's checks.")},
    {Py_tp_new, reinterpret_cast<void*>(options_new)},
    {Py_tp_repr, reinterpret_cast<void*>(options_repr)},
    {Py_tp_members, consensus_members},
    {0, nullptr},
};

PyType_Slot find_slots[] = {
    {Py_tp_doc, const_cast<char*>("The search for every circle's options as the core reads them; made by the facade.")},
    {Py_tp_new, reinterpret_cast<void*>(options_new)},
    {Py_tp_repr, reinterpret_cast<void*>(options_repr)},
    {Py_tp_members, find_members},
    {0, nullptr},
};

// The basic size covers the header and the payload; without Py_TPFLAGS_BASETYPE the type cannot be
// subclassed, so the exact type tests in the readers cover every instance.
PyType_Spec fit_options_spec = {
    "quirvel.circles._core.FitOptions",
    sizeof(FitOptionsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    fit_options_slots,
};

PyType_Spec consensus_spec = {
    "quirvel.circles._core.ConsensusOptions",
    sizeof(ConsensusObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    consensus_slots,
};

PyType_Spec find_spec = {
    "quirvel.circles._core.FindOptions",
    sizeof(FindObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    find_slots,
};

}  // namespace

// Creates each type bound to the module, stores it in the module state for the readers' type
// tests, installs its vectorcall, then publishes it by name; the first failure returns false with
// the Python error set.
bool add_option_types(PyObject* module) noexcept {
    State& st = state(module);
    st.fit_options = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &fit_options_spec, nullptr));
    if (st.fit_options == nullptr) return false;
    // Calling the type runs its vectorcall: the keywords are read from the
    // call's names, with no dict made (a record is made per fit whose
    // options are not the defaults).
    st.fit_options->tp_vectorcall = fit_options_call;
    // PyModule_AddObjectRef adds its own reference, so the state keeps the one returned by
    // PyType_FromModuleAndSpec.
    if (PyModule_AddObjectRef(module, "FitOptions", reinterpret_cast<PyObject*>(st.fit_options)) != 0) return false;
    st.consensus_options =
        reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &consensus_spec, nullptr));
    if (st.consensus_options == nullptr) return false;
    st.consensus_options->tp_vectorcall = consensus_call;
    if (PyModule_AddObjectRef(module, "ConsensusOptions", reinterpret_cast<PyObject*>(st.consensus_options)) != 0) {
        return false;
    }
    st.find_options = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &find_spec, nullptr));
    if (st.find_options == nullptr) return false;
    // Set before the type is published, as for the other two, so no call can reach it without its
    // vectorcall.
    st.find_options->tp_vectorcall = find_call;
    return PyModule_AddObjectRef(module, "FindOptions", reinterpret_cast<PyObject*>(st.find_options)) == 0;
}

// An exact type test, then one copy of the stored struct; the values were checked when the record
// was made.
bool read_fit_options(PyObject* module, PyObject* obj, FitOptions& out) noexcept {
    if (!Py_IS_TYPE(obj, state(module).fit_options)) {
        set_internal_error("fit options must arrive as a FitOptions");
        return false;
    }
    out = reinterpret_cast<FitOptionsObject*>(obj)->value;
    return true;
}

bool read_find_options(PyObject* module, PyObject* obj, FindOptions& out) noexcept {
    if (!Py_IS_TYPE(obj, state(module).find_options)) {
        set_internal_error("the search's options must arrive as a FindOptions");
        return false;
    }
    // The refit options already in out survive the copy, so it does not matter whether a caller
    // reads the FitOptions into refine_options before or after this call; entry_find reads it
    // after.
    const FitOptions refit = out.refine_options;
    out = reinterpret_cast<FindObject*>(obj)->value;
    out.refine_options = refit;
    return true;
}

// Like read_fit_options: one exact type test, then the checked struct is copied whole into out.
bool read_consensus(PyObject* module, PyObject* obj, ConsensusOptions& out) noexcept {
    if (!Py_IS_TYPE(obj, state(module).consensus_options)) {
        set_internal_error("consensus options must arrive as a ConsensusOptions");
        return false;
    }
    out = reinterpret_cast<ConsensusObject*>(obj)->value;
    return true;
}

}  // namespace quirvel::circles::binding

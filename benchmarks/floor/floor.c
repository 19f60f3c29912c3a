/* The floor of a Python distance call made from C: the least work any native index must do
 * to hand two points to a Python callable and read back a double. Built and used only by
 * benchmarks/bridge.py; it is no part of the _vireo module.
 *
 * call_distance(callable, a, b, count) -> float
 *   a and b are buffers of d doubles each (for example float64 NumPy arrays of equal length).
 *   The callable is called count times with two new lists of d floats (PyList_New,
 *   PyFloat_FromDouble, PyList_SET_ITEM) through the vectorcall protocol, and each result is
 *   converted with PyFloat_AsDouble. Returns the sum of the results, so that no call can be
 *   skipped. A Python exception raised by the callable ends the loop and is re-raised.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif

static PyObject *new_float_list(const double *values, Py_ssize_t count) {
    PyObject *list = PyList_New(count);
    if (list == NULL) return NULL;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *value = PyFloat_FromDouble(values[i]);
        if (value == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        PyList_SET_ITEM(list, i, value);
    }
    return list;
}

static PyObject *call_distance(PyObject *module, PyObject *args) {
    PyObject *callable;
    Py_buffer a, b;
    Py_ssize_t count;
    (void)module;
    if (!PyArg_ParseTuple(args, "Oy*y*n", &callable, &a, &b, &count)) return NULL;
    if (a.len != b.len || a.len % (Py_ssize_t)sizeof(double) != 0) {
        PyBuffer_Release(&a);
        PyBuffer_Release(&b);
        PyErr_SetString(PyExc_ValueError, "a and b must hold the same number of doubles");
        return NULL;
    }
    const Py_ssize_t dimension = a.len / (Py_ssize_t)sizeof(double);
    const double *a_values = (const double *)a.buf;
    const double *b_values = (const double *)b.buf;
    double total = 0.0;
    int failed = 0;
    for (Py_ssize_t call = 0; call < count; ++call) {
        PyObject *arguments[2] = {new_float_list(a_values, dimension), NULL};
        if (arguments[0] == NULL) {
            failed = 1;
            break;
        }
        arguments[1] = new_float_list(b_values, dimension);
        if (arguments[1] == NULL) {
            Py_DECREF(arguments[0]);
            failed = 1;
            break;
        }
        PyObject *result = PyObject_Vectorcall(callable, arguments, 2, NULL);
        Py_DECREF(arguments[0]);
        Py_DECREF(arguments[1]);
        if (result == NULL) {
            failed = 1;
            break;
        }
        const double value = PyFloat_AsDouble(result);
        Py_DECREF(result);
        if (value == -1.0 && PyErr_Occurred()) {
            failed = 1;
            break;
        }
        total += value;
    }
    PyBuffer_Release(&a);
    PyBuffer_Release(&b);
    if (failed) return NULL;
    return PyFloat_FromDouble(total);
}

static PyMethodDef floor_methods[] = {
    {"call_distance", call_distance, METH_VARARGS,
     "call_distance(callable, a, b, count): call callable(list_a, list_b) count times."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "_bridge_floor", "A C-API floor for the cost of a Python distance call.", -1,
    floor_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__bridge_floor(void) { return PyModule_Create(&floor_module); }

/* The floor rows of the benchmark: methods that do no work of their own, in both calling
 * conventions a method table can use, built against the stable ABI of the interpreter that
 * runs the benchmark (floor.py passes Py_LIMITED_API on the compile line). What they cost
 * is what no implementation of a method of that convention can avoid.
 *
 *   same / same_fast      workload 1: return the one argument, given by position or by
 *                         keyword;
 *   make3 / make3_fast    workload 3: Svc(A(), B(), C()) with the calls of the stable ABI
 *                         (vectorcall from 3.12 on, an argument tuple before);
 *   set_classes(Svc, A, B, C)   the classes make3 calls.
 *
 * The *_fast methods take the vector convention (METH_FASTCALL | METH_KEYWORDS), which the
 * stable ABI has from 3.10 on; before that they are absent.
 */
#include <Python.h>

/* The argument of a METH_VARARGS | METH_KEYWORDS call: the first keyword value when
   keywords were given, else the first positional one. A borrowed reference, or NULL with
   an exception set. */
static PyObject* first_of_tuple_call(PyObject* args, PyObject* kwargs) {
    if (kwargs != NULL) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        if (PyDict_Next(kwargs, &pos, &k, &v)) return v;
    }
    return PyTuple_GetItem(args, 0);
}

static PyObject* same(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a = first_of_tuple_call(args, kwargs);
    Py_XINCREF(a);
    return a;
}

static PyObject* classes[4]; /* Svc, A, B, C */

static PyObject* set_classes(PyObject* self, PyObject* args) {
    for (int i = 0; i < 4; i++) {
        PyObject* c = PyTuple_GetItem(args, i);
        if (c == NULL) return NULL;
        Py_INCREF(c);
        Py_XDECREF(classes[i]);
        classes[i] = c;
    }
    Py_RETURN_NONE;
}

/* Svc(A(), B(), C()). */
static PyObject* build3(void) {
    PyObject* made[3] = {NULL, NULL, NULL};
    PyObject* result = NULL;
    if (classes[0] == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "set_classes() was not called");
        return NULL;
    }
#if Py_LIMITED_API >= 0x030C0000
    for (int i = 0; i < 3; i++)
        if ((made[i] = PyObject_Vectorcall(classes[i + 1], NULL, 0, NULL)) == NULL) goto done;
    result = PyObject_Vectorcall(classes[0], made, 3, NULL);
#else
    static PyObject* empty = NULL;
    if (empty == NULL && (empty = PyTuple_New(0)) == NULL) return NULL;
    for (int i = 0; i < 3; i++)
        if ((made[i] = PyObject_Call(classes[i + 1], empty, NULL)) == NULL) goto done;
    PyObject* tuple = PyTuple_New(3);
    if (tuple == NULL) goto done;
    for (int i = 0; i < 3; i++) {
        PyTuple_SetItem(tuple, i, made[i]);
        made[i] = NULL;
    }
    result = PyObject_Call(classes[0], tuple, NULL);
    Py_DECREF(tuple);
#endif
done:
    for (int i = 0; i < 3; i++) Py_XDECREF(made[i]);
    return result;
}

static PyObject* make3(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (first_of_tuple_call(args, kwargs) == NULL) return NULL;
    return build3();
}

#if Py_LIMITED_API >= 0x030A0000
/* The argument of a METH_FASTCALL | METH_KEYWORDS call: positional arguments first in the
   vector, then the values of the keywords named in kwnames. */
static PyObject* first_of_vector_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs > 0 || (kwnames != NULL && PyTuple_Size(kwnames) > 0)) return args[0];
    PyErr_SetString(PyExc_TypeError, "one argument expected");
    return NULL;
}

static PyObject* same_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a = first_of_vector_call(args, nargs, kwnames);
    Py_XINCREF(a);
    return a;
}

static PyObject* make3_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (first_of_vector_call(args, nargs, kwnames) == NULL) return NULL;
    return build3();
}
#endif

static PyMethodDef methods[] = {
    {"same", (PyCFunction)(void (*)(void))same, METH_VARARGS | METH_KEYWORDS, ""},
    {"make3", (PyCFunction)(void (*)(void))make3, METH_VARARGS | METH_KEYWORDS, ""},
#if Py_LIMITED_API >= 0x030A0000
    {"same_fast", (PyCFunction)(void (*)(void))same_fast, METH_FASTCALL | METH_KEYWORDS, ""},
    {"make3_fast", (PyCFunction)(void (*)(void))make3_fast, METH_FASTCALL | METH_KEYWORDS, ""},
#endif
    {"set_classes", set_classes, METH_VARARGS, ""},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "_bench_floor", "", -1, methods};

PyMODINIT_FUNC PyInit__bench_floor(void) { return PyModule_Create(&def); }

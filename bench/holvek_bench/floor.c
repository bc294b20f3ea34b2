/* The floor rows of the benchmark: methods that do no work of their own, in both calling
 * conventions a method table can use, built against the stable ABI of the interpreter that
 * runs the benchmark (floor.py passes Py_LIMITED_API on the compile line), or, on a
 * free-threaded interpreter, which has no stable ABI before 3.15, against its full API, as
 * the module under test is built there. What they cost is what no implementation of a
 * method of that convention can avoid.
 *
 *   same / same_fast      workload 1: return the one argument, given by position or by
 *                         keyword;
 *   make3 / make3_fast    workload 3: Svc(A(), B(), C()) with the calls of the API it is
 *                         built for (vectorcall from 3.12 on and in the full API, an
 *                         argument tuple before);
 *   set_classes(Svc, A, B, C)   the classes make3 calls;
 *   graph / graph_fast    workloads 2, 4, 7 and 9: the class calls that build a graph's root,
 *                         given beforehand as a program (set_graph), with the singletons
 *                         given as the objects themselves, made with the same calls;
 *   new_table()           workload 8: a fresh dict, the one that store5 / store5_fast fill;
 *   store5 / store5_fast  workload 8: five parameters, as register_provider has, and one
 *                         dict store of the first two.
 *
 * The *_fast methods take the vector convention (METH_FASTCALL | METH_KEYWORDS), which the
 * stable ABI has from 3.10 on (the full API always); before that they are absent.
 *
 * The module's state is process-global and unguarded: the benchmark calls it from one
 * thread only (the threads rows do not use it).
 */
#include <Python.h>
#include <string.h>

/* What the API the module is compiled against offers: the full API has everything. */
#if !defined(Py_LIMITED_API) || Py_LIMITED_API >= 0x030C0000
#define FLOOR_VECTORCALL 1
#else
#define FLOOR_VECTORCALL 0
#endif
#if !defined(Py_LIMITED_API) || Py_LIMITED_API >= 0x030A0000
#define FLOOR_FASTCALL 1
#else
#define FLOOR_FASTCALL 0
#endif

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
#if FLOOR_VECTORCALL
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

/* The programs of graph(): one per key. Step i calls `callables[i]` with `nargs[i]`
   arguments, read from `refs` from `first[i]` on: a reference r >= 0 is the result of step
   r, which no other step uses (the transients form a tree), r < 0 the constant -r - 1. The
   last step makes the root. */
#define MAX_ARGS 8
typedef struct {
    PyObject* key;
    Py_ssize_t n, nconst;
    PyObject** callables;
    Py_ssize_t* nargs;
    Py_ssize_t* first;
    Py_ssize_t* refs;
    PyObject** consts;
    PyObject** results; /* scratch, one per step */
} Program;

#define GRAPH_SLOTS 4
static Program programs[GRAPH_SLOTS];

static void* zeroed(Py_ssize_t n, size_t size) {
    void* p = PyMem_Malloc((size_t)n * size);
    if (p != NULL) memset(p, 0, (size_t)n * size);
    return p;
}

static void program_clear(Program* p) {
    for (Py_ssize_t i = 0; i < p->n; i++) Py_XDECREF(p->callables[i]);
    for (Py_ssize_t i = 0; i < p->nconst; i++) Py_XDECREF(p->consts[i]);
    Py_XDECREF(p->key);
    PyMem_Free(p->callables);
    PyMem_Free(p->nargs);
    PyMem_Free(p->first);
    PyMem_Free(p->refs);
    PyMem_Free(p->consts);
    PyMem_Free(p->results);
    memset(p, 0, sizeof(*p));
}

/* set_graph(slot, key, steps): steps is a list of (callable, args) where each argument is
   an int (the result of that earlier step) or a one-element list holding a constant. */
static PyObject* set_graph(PyObject* self, PyObject* args) {
    Py_ssize_t slot, n, nrefs = 0;
    PyObject *key, *steps;
    if (!PyArg_ParseTuple(args, "nUO!", &slot, &key, &PyList_Type, &steps)) return NULL;
    if (slot < 0 || slot >= GRAPH_SLOTS) {
        PyErr_SetString(PyExc_ValueError, "slot is 0 to 3");
        return NULL;
    }
    Program* p = &programs[slot];
    program_clear(p);
    n = PyList_Size(steps);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* step = PyList_GetItem(steps, i);
        if (!PyTuple_Check(step) || PyTuple_Size(step) != 2 || !PyTuple_Check(PyTuple_GetItem(step, 1)) ||
            PyTuple_Size(PyTuple_GetItem(step, 1)) > MAX_ARGS) {
            PyErr_SetString(PyExc_TypeError, "a step is (callable, tuple of at most 8 arguments)");
            return NULL;
        }
        nrefs += PyTuple_Size(PyTuple_GetItem(step, 1));
    }
    p->callables = zeroed(n + 1, sizeof(PyObject*));
    p->nargs = zeroed(n + 1, sizeof(Py_ssize_t));
    p->first = zeroed(n + 1, sizeof(Py_ssize_t));
    p->refs = zeroed(nrefs + 1, sizeof(Py_ssize_t));
    p->consts = zeroed(nrefs + 1, sizeof(PyObject*));
    p->results = zeroed(n + 1, sizeof(PyObject*));
    if (!p->callables || !p->nargs || !p->first || !p->refs || !p->consts || !p->results) {
        program_clear(p);
        return PyErr_NoMemory();
    }
    Py_INCREF(key);
    p->key = key;
    Py_ssize_t r = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* step = PyList_GetItem(steps, i);
        PyObject* a = PyTuple_GetItem(step, 1);
        p->callables[i] = PyTuple_GetItem(step, 0);
        Py_INCREF(p->callables[i]);
        p->n = i + 1;
        p->nargs[i] = PyTuple_Size(a);
        p->first[i] = r;
        for (Py_ssize_t j = 0; j < p->nargs[i]; j++, r++) {
            PyObject* item = PyTuple_GetItem(a, j);
            if (PyList_Check(item) && PyList_Size(item) == 1) {
                p->consts[p->nconst] = PyList_GetItem(item, 0);
                Py_INCREF(p->consts[p->nconst]);
                p->refs[r] = -(++p->nconst);
            } else {
                Py_ssize_t at = PyLong_AsSsize_t(item);
                if (at == -1 && PyErr_Occurred()) {
                    program_clear(p);
                    return NULL;
                }
                if (at < 0 || at >= i) {
                    program_clear(p);
                    PyErr_SetString(PyExc_ValueError, "an argument names a later step");
                    return NULL;
                }
                p->refs[r] = at;
            }
        }
    }
    Py_RETURN_NONE;
}

static Program* program_of(PyObject* key) {
    /* the benchmark passes the key object given to set_graph: found by identity first */
    for (int i = 0; i < GRAPH_SLOTS; i++)
        if (programs[i].key == key) return &programs[i];
    for (int i = 0; i < GRAPH_SLOTS; i++) {
        Program* p = &programs[i];
        if (p->key != NULL && (p->key == key || (PyUnicode_Check(key) && PyUnicode_Compare(p->key, key) == 0)))
            return p;
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "no graph of that key");
    return NULL;
}

static PyObject* run_program(Program* p) {
    PyObject* result = NULL;
    Py_ssize_t i;
    for (i = 0; i < p->n; i++) {
        PyObject* argv[MAX_ARGS];
        Py_ssize_t k = p->nargs[i];
        for (Py_ssize_t j = 0; j < k; j++) {
            Py_ssize_t r = p->refs[p->first[i] + j];
            argv[j] = r >= 0 ? p->results[r] : p->consts[-r - 1];
        }
#if FLOOR_VECTORCALL
        PyObject* made = PyObject_Vectorcall(p->callables[i], argv, k, NULL);
#else
        PyObject* tuple = PyTuple_New(k);
        PyObject* made = NULL;
        if (tuple != NULL) {
            for (Py_ssize_t j = 0; j < k; j++) {
                Py_INCREF(argv[j]);
                PyTuple_SetItem(tuple, j, argv[j]);
            }
            made = PyObject_Call(p->callables[i], tuple, NULL);
            Py_DECREF(tuple);
        }
#endif
        /* each result is the argument of one later step only */
        for (Py_ssize_t j = 0; j < k; j++) {
            Py_ssize_t r = p->refs[p->first[i] + j];
            if (r >= 0) Py_CLEAR(p->results[r]);
        }
        if (made == NULL) goto fail;
        p->results[i] = made;
    }
    result = p->results[p->n - 1];
    p->results[p->n - 1] = NULL;
    return result;
fail:
    for (Py_ssize_t j = 0; j < i; j++) Py_CLEAR(p->results[j]);
    return NULL;
}

static PyObject* graph_of(PyObject* key) {
    Program* p = key == NULL ? NULL : program_of(key);
    return p == NULL ? NULL : run_program(p);
}

static PyObject* graph(PyObject* self, PyObject* args, PyObject* kwargs) {
    return graph_of(first_of_tuple_call(args, kwargs));
}

static PyObject* table = NULL;

static PyObject* new_table(PyObject* self, PyObject* unused) {
    PyObject* t = PyDict_New();
    if (t == NULL) return NULL;
    PyObject* old = table;
    table = t;
    Py_XDECREF(old);
    Py_INCREF(t);
    return t;
}

static PyObject* store_pair(PyObject* key, PyObject* value) {
    if (table == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "new_table() was not called");
        return NULL;
    }
    if (PyDict_SetItem(table, key, value) < 0) return NULL;
    Py_RETURN_NONE;
}

/* Five arguments by position (the shape the benchmark calls); keywords are refused, which
   costs the call nothing. */
static PyObject* store5(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_Size(args) != 5 || (kwargs != NULL && PyDict_Size(kwargs) > 0)) {
        PyErr_SetString(PyExc_TypeError, "five arguments by position expected");
        return NULL;
    }
    return store_pair(PyTuple_GetItem(args, 0), PyTuple_GetItem(args, 1));
}

static PyObject* make3(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (first_of_tuple_call(args, kwargs) == NULL) return NULL;
    return build3();
}

#if FLOOR_FASTCALL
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

static PyObject* graph_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return graph_of(first_of_vector_call(args, nargs, kwnames));
}

static PyObject* store5_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 5 || (kwnames != NULL && PyTuple_Size(kwnames) > 0)) {
        PyErr_SetString(PyExc_TypeError, "five arguments by position expected");
        return NULL;
    }
    return store_pair(args[0], args[1]);
}
#endif

static PyMethodDef methods[] = {
    {"same", (PyCFunction)(void (*)(void))same, METH_VARARGS | METH_KEYWORDS, ""},
    {"make3", (PyCFunction)(void (*)(void))make3, METH_VARARGS | METH_KEYWORDS, ""},
#if FLOOR_FASTCALL
    {"same_fast", (PyCFunction)(void (*)(void))same_fast, METH_FASTCALL | METH_KEYWORDS, ""},
    {"make3_fast", (PyCFunction)(void (*)(void))make3_fast, METH_FASTCALL | METH_KEYWORDS, ""},
    {"graph_fast", (PyCFunction)(void (*)(void))graph_fast, METH_FASTCALL | METH_KEYWORDS, ""},
    {"store5_fast", (PyCFunction)(void (*)(void))store5_fast, METH_FASTCALL | METH_KEYWORDS, ""},
#endif
    {"graph", (PyCFunction)(void (*)(void))graph, METH_VARARGS | METH_KEYWORDS, ""},
    {"store5", (PyCFunction)(void (*)(void))store5, METH_VARARGS | METH_KEYWORDS, ""},
    {"new_table", new_table, METH_NOARGS, ""},
    {"set_graph", set_graph, METH_VARARGS, ""},
    {"set_classes", set_classes, METH_VARARGS, ""},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "_bench_floor", "", -1, methods};

PyMODINIT_FUNC PyInit__bench_floor(void) {
    PyObject* m = PyModule_Create(&def);
#ifdef Py_GIL_DISABLED
    /* the benchmark's free-threaded rows run with the GIL off: importing this must not
       turn it back on */
    if (m != NULL && PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(m);
        return NULL;
    }
#endif
    return m;
}

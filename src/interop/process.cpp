#include "interop/process.hpp"

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "core/fork.hpp"
#include "core/hash.hpp"
#include "core/ref.hpp"

namespace holvek {

namespace {

// 16 bytes from the interpreter's os.urandom, the operating system's source of
// randomness on every platform it supports. False, with no exception left set, if it
// gives none.
bool urandom_secret(HashSecret& out) {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref bytes = os ? Ref::steal(PyObject_CallMethod(os.get(), "urandom", "i", 16)) : Ref();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0 || size != 16) {
    PyErr_Clear();
    return false;
  }
  std::memcpy(&out.k0, data, 8);
  std::memcpy(&out.k1, data + 8, 8);
  return true;
}

// Where os.urandom fails (an interpreter built without a source, or one that refuses
// to block early at boot): the C++ library's nondeterministic source, itself allowed
// to fail, mixed with the clock and an address, which at least differ between runs.
HashSecret fallback_secret() noexcept {
  HashSecret s{0, 0};
  try {
    std::random_device device;
    s.k0 = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    s.k1 = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
  }
  const auto now = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  const auto where = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&s));
  s.k0 ^= siphash<1, 3>(now, where, "holvek-k0", 9);
  s.k1 ^= siphash<1, 3>(where, now, "holvek-k1", 9);
  return s;
}

#if HOLVEK_HAS_FORK
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  reset_locks_in_fork_child();
  Py_RETURN_NONE;
}

PyMethodDef after_fork_in_child_def = {"_holvek_core_after_fork_in_child", after_fork_in_child, METH_NOARGS,
                                       nullptr};

// os.register_at_fork(after_in_child=...), where the interpreter has it.
Status register_fork_hook() {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return take_over_exception();
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!register_at_fork) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return take_over_exception();
    PyErr_Clear();  // an interpreter without fork support
    return ok();
  }
  Ref hook = Ref::steal(PyCFunction_NewEx(&after_fork_in_child_def, nullptr, nullptr));
  Ref no_arguments = Ref::steal(PyTuple_New(0));
  Ref keywords = Ref::steal(PyDict_New());
  if (!hook || !no_arguments || !keywords ||
      PyDict_SetItemString(keywords.get(), "after_in_child", hook.get()) < 0)
    return take_over_exception();
  Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), no_arguments.get(), keywords.get()));
  if (!done) return take_over_exception();
  return ok();
}
#endif

bool secret_drawn = false;
bool fork_hook_registered = false;

}  // namespace

Status init_process_state() {
  if (!secret_drawn) {
    HashSecret secret{0, 0};
    if (!urandom_secret(secret)) secret = fallback_secret();
    hash_secret = secret;
    secret_drawn = true;
  }
#if HOLVEK_HAS_FORK
  if (!fork_hook_registered) {
    HOLVEK_TRY(register_fork_hook());
    fork_hook_registered = true;
  }
#endif
  return ok();
}

}  // namespace holvek

#include "interop/runtime.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace holvek {

RuntimeAccess runtime;

namespace {

bool running_at_least(int major, int minor) {
  int run_major = 0, run_minor = 0;
  if (std::sscanf(Py_GetVersion(), "%d.%d", &run_major, &run_minor) != 2) return false;
  return run_major > major || (run_major == major && run_minor >= minor);
}

template <class Fn>
void look_up(Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void init_runtime_access() {
  if (running_at_least(3, 10)) look_up(runtime.as_utf8_and_size, "PyUnicode_AsUTF8AndSize");
  if (running_at_least(3, 12)) look_up(runtime.vectorcall, "PyObject_Vectorcall");
}

}  // namespace holvek

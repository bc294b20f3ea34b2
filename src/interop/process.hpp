// What the interpreter's os module offers the process as a whole.
#pragma once

#include <cstddef>

#include "interop/failure.hpp"

namespace holvek {

// Fills out[0..size) from os.urandom, the operating system's source of randomness on
// every platform the interpreter supports. False, with no exception left set, if it
// gives none; the exception itself if the attempt was interrupted (an exception that
// is not an Exception: KeyboardInterrupt, SystemExit).
Outcome<bool> os_urandom(void* out, std::size_t size);

// Has `hook` called in the child of every fork of the process, inside fork() (so
// before any Python code runs there), on the thread that forked, which need not hold
// the interpreter lock: the hook may do only what is safe in a forked child, and
// touches nothing that another thread of the parent may have been changing. Only one
// hook can be registered. The thread that runs signal handlers becomes the thread that
// forked. On a platform without fork() nothing is registered, and that is no failure.
Status call_in_fork_children(void (*hook)() noexcept);

// Records the thread that the interpreter runs signal handlers on: the importing
// thread if it is that thread (the main thread of the main interpreter); an import on
// any other thread, or in a sub-interpreter, leaves the record as it is (none at
// first). In the child of a fork it is the thread that forked.
Status record_signal_thread();
// Whether the calling thread is that thread (true while none is recorded: then every
// thread may be it). On any other thread PyErr_CheckSignals runs no handler.
bool runs_signal_handlers() noexcept;

}  // namespace holvek

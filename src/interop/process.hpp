// What the interpreter's os module offers the process as a whole.
#pragma once

#include <cstddef>

#include "interop/failure.hpp"

namespace holvek {

// Fills out[0..size) from os.urandom, the operating system's source of randomness on
// every platform the interpreter supports. False, with no exception left set, if it
// gives none.
bool os_urandom(void* out, std::size_t size);

// Has `hook` called in the child of every fork, with the interpreter lock held and
// before any other Python code runs there (os.register_at_fork(after_in_child=...)).
// Only one hook can be registered. On an interpreter without fork support nothing is
// registered, and that is no failure.
Status register_after_fork_in_child(void (*hook)() noexcept);

// Records the thread that the interpreter runs signal handlers on: the importing
// thread if it is that thread (the main thread), none if it is not, and in the child of
// a fork the thread that forked.
Status record_signal_thread();
// Whether the calling thread is that thread (true while none is recorded: then every
// thread may be it). On any other thread PyErr_CheckSignals runs no handler.
bool runs_signal_handlers() noexcept;

}  // namespace holvek

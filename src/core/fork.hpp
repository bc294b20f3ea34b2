// Container locks in the child of a fork(). Only the thread that called fork() lives
// on in the child: a lock that another thread held there is held by no one, and a
// thread that waited for it waits no more.
//
// The child learns of the fork from a handler that the module registers with the
// platform at import (pthread_atfork: interop/process.cpp, called from
// core/process_state.cpp). It runs inside fork(), before any Python code runs in the
// child, even the hooks registered with os.register_at_fork and what they run (a
// finaliser, say, that uses a container), and it only counts the fork and records the
// thread that forked. It touches no lock: the thread that forks need not hold the
// interpreter lock, and another thread may be making or destroying a container at that
// moment. Each lock instead puts itself right at its first use in the child, in a wait
// that a forking signal handler or finaliser returns to, and before it is destroyed
// there (ContainerLock::settle_after_fork, core/fork.cpp). Platforms without fork()
// count nothing.
#pragma once

#include <cstdint>
#include <thread>

#if !defined(_WIN32)
#define HOLVEK_HAS_FORK 1
#else
#define HOLVEK_HAS_FORK 0
#endif

namespace holvek {

#if HOLVEK_HAS_FORK
// The forks this process descends by: 0 in the process that imported the module, one
// more in each child. Written only in the child of a fork, by the thread that forked,
// before any other thread exists there: it never changes under a thread that reads it.
// (Defined here, inline, so that the module's own hidden copy is read directly, not
// through the table of imported symbols.)
inline std::uint32_t forks_passed = 0;
// The thread that called the latest of those forks (none in the importing process).
inline std::thread::id forking_thread{};
// The count from which on every fork was called by that same thread: a lock last put
// right at a smaller count may be held by a thread that did not live on through one
// of the forks since, even if a later thread of the same identity forked the latest.
inline std::uint32_t same_forker_since = 0;

// The handler run in the child of every fork. Safe there: it takes no lock and
// allocates nothing.
void note_fork_in_child() noexcept;
#endif

}  // namespace holvek

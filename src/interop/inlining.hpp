// Where the compiler puts a function: HOLVEK_NOINLINE keeps it out of line (a path
// that is rarely taken, or a frame that must exist), HOLVEK_ALWAYS_INLINE puts it into
// its callers (a step of a loop, whose call would cost more than the step).
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define HOLVEK_NOINLINE __attribute__((noinline))
#define HOLVEK_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define HOLVEK_NOINLINE __declspec(noinline)
#define HOLVEK_ALWAYS_INLINE __forceinline
#else
#define HOLVEK_NOINLINE
#define HOLVEK_ALWAYS_INLINE inline
#endif

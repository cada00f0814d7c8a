// mm_assert.h - the driver's one assertion macro.
//
// MM_ASSERT(x) checks an invariant the code relies on (a ring's counters, a reference count)
// and stops the process when it does not hold. It is on in every build but Release: the debug
// and sanitizer builds, and with them the tests, fuzzers and soaks, run with it; the Release
// build (the benchmarks, shipped packages built as Release) compiles it out, its argument
// unevaluated. The switch is QTVMM_ASSERTS, set by the build.
#ifndef QTVMM_MM_ASSERT_H
#define QTVMM_MM_ASSERT_H

#if defined(QTVMM_ASSERTS) && QTVMM_ASSERTS
#include <stdlib.h>
#define MM_ASSERT(x)                                                                               \
    do {                                                                                           \
        if (!(x)) abort();                                                                         \
    } while (0)
#else
#define MM_ASSERT(x)                                                                               \
    do {                                                                                           \
        (void)sizeof(!(x));                                                                        \
    } while (0)
#endif

#endif  // QTVMM_MM_ASSERT_H

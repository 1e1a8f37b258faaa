#pragma once
// QUIBB_AVX2_CLONES before a function with a hot loop builds it twice, for AVX2 and for the
// baseline instruction set the program is built for, and lets the processor pick at load time
// (GCC on x86-64). Left out under the thread sanitizer, whose instrumentation of the chooser
// runs before the sanitizer is set up and crashes the program at its start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QUIBB_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUIBB_AVX2_CLONES
#endif

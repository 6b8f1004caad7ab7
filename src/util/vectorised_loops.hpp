// Brackets for sources whose per-pixel loops are meant to be vectorised: at
// -O2 GCC leaves loops with a remainder or possible aliasing scalar. Put
// QUORVEX_VECTORISED_BEGIN after the includes and QUORVEX_VECTORISED_END at
// the end of the file, so that the sources built in one unit with it keep
// their own options.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define QUORVEX_VECTORISED_BEGIN _Pragma("GCC push_options") _Pragma("GCC optimize(\"O3\")")
#define QUORVEX_VECTORISED_END _Pragma("GCC pop_options")
#else
#define QUORVEX_VECTORISED_BEGIN
#define QUORVEX_VECTORISED_END
#endif

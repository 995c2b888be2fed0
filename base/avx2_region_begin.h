// Compiles the functions that follow, up to base/avx2_region_end.h, for
// AVX2: for code shared between forms (templates included from a header)
// that the AVX2 form instantiates. Include the headers with code for every
// processor before it. clang has no GCC target pragma: its attribute scope
// does the same. No include guard: each region opens anew.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

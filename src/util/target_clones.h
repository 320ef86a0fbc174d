#pragma once

// KX_TARGET_CLONES("popcnt", "default") gives a function one clone per listed target, picked when
// the module loads. The build can switch clones off (KX_TARGET_CLONES=OFF, the default of sanitizer
// builds: the thread sanitizer's binaries crash in the resolvers, which run before its runtime is
// set up); the function then has its portable body only, which gives the same results.
#if !defined(KX_TARGET_CLONES_ENABLED)
#define KX_TARGET_CLONES_ENABLED 1
#endif

#if KX_TARGET_CLONES_ENABLED && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KX_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define KX_TARGET_CLONES(...)
#endif

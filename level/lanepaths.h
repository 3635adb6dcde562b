// Builds one concern's vector loops once per path: includes the file named by
// LEVEL_LANES (the concern's *lanes.inc) twice, with
//   LANES_NS      the path's namespace (sse2, avx2; see Path in levelcommon.h)
//   LANES_W       floats per vector (4: the x86-64 baseline's SSE2, 8: AVX2)
//   LANES_TARGET  the attribute that enables the path's instruction set
// Everything a *lanes.inc defines is built for that instruction set only and
// entered only through the path a call chose. Helpers it calls are
// LEVEL_INLINE, so that they are built into each path too.
//
// No include guard: each concern includes it once, after defining LEVEL_LANES.

#ifndef LEVEL_LANES
#error "define LEVEL_LANES, the *lanes.inc to build, before including lanepaths.h"
#endif

#define LANES_NS sse2
#define LANES_W 4
#define LANES_TARGET
#include LEVEL_LANES
#undef LANES_NS
#undef LANES_W
#undef LANES_TARGET

#define LANES_NS avx2
#define LANES_W 8
#define LANES_TARGET __attribute__((target("avx2")))
#include LEVEL_LANES
#undef LANES_NS
#undef LANES_W
#undef LANES_TARGET

#undef LEVEL_LANES

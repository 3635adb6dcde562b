// The one place the level kernels ask the processor for AVX2 (cpufeatures.h
// keeps an answer per translation unit).

#include "levelcommon.h"

#include "cpufeatures.h"
#include "levelwork.h"

namespace level {
namespace detail {

Path pathfor(Lanes lanes)
{
    return lanes == Lanes::Best && cpuhasavx2() ? Path::Avx2 : Path::Sse2;
}

}  // namespace detail
}  // namespace level

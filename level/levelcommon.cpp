// The one place the level kernels ask the processor for AVX2 (cpufeatures.h
// keeps an answer per translation unit).

#include "levelcommon.h"

#include "cpufeatures.h"
#include "levelwork.h"

namespace level {
namespace detail {

bool widelanes(Lanes lanes) { return lanes == Lanes::Best && cpuhasavx2(); }

}  // namespace detail
}  // namespace level

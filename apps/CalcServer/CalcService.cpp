#include "CalcService.h"

namespace kav {

int32_t TServiceCalculator::Add(int32_t n1, int32_t n2) {
  // Unsigned arithmetic wraps by definition; signed overflow would be undefined.
  return int32_t(uint32_t(n1) + uint32_t(n2));
}

}  // namespace kav

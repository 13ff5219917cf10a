// TServiceCalculator: the implementation of ICalculator the console server
// publishes as one shared instance. It holds no state, so any number of
// threads may call it at once.
#pragma once

#include "CalcInterface.h"
#include "orm/Tabrix.h"

namespace kav {

class TServiceCalculator : public TInterfacedObject, public ICalculator {
  KAV_CLASS(TServiceCalculator, TInterfacedObject, "CalcServer")
 public:
  static void Publish(TClassPublisher<TServiceCalculator>& p) { p.Implements<ICalculator>(); }
  // n1 + n2 in 32-bit two's complement: 2147483647 + 1 gives -2147483648.
  int32_t Add(int32_t n1, int32_t n2) override;
};

}  // namespace kav

#include "CalcInterface.h"

#include "orm/TabrixInterfaceFactory.h"

namespace kav {

namespace {

// ICalculator is in the process-wide registry before main runs, so that it
// can be found by name or GUID from the first call on. The registry is built
// on first use, whatever order the static objects are made in.
const bool CALCULATOR_REGISTERED =
    (TInterfaceFactory::RegisterInterfaces({TypeInfo<ICalculator>()}), true);

}  // namespace

bool CalculatorRegistered() { return CALCULATOR_REGISTERED; }

}  // namespace kav

// The calculator contract: the interface the console server publishes and
// that the example server and the tests reuse.
//
// ICalculator is described once here (name, GUID, methods and argument
// names); its descriptor is immutable and may be read from any thread.
#pragma once

#include <cstdint>

#include "core/KavInterface.h"
#include "core/KavRtti.h"

namespace kav {

struct ICalculator : IInvokable {
  // n1 + n2, wrapping around like the 32-bit integers of the wire.
  virtual int32_t Add(int32_t n1, int32_t n2) = 0;
};
KAV_INTERFACE(ICalculator, IInvokable, "{9A60C8ED-CEB2-4E09-87D4-4A16F496E5FE}", "CalcInterface",
              KAV_METHOD(Add, "n1", "n2"));

// True once CalcInterface.cpp, linked into a program, has registered
// ICalculator with TInterfaceFactory (before main).
bool CalculatorRegistered();

}  // namespace kav

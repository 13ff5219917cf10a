// Readable names of exception classes.
#include "core/KavException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kav {

std::string ExceptionClassName(const std::exception& e) {
  if (const auto* own = dynamic_cast<const TObject*>(&e)) return std::string(own->ClassName());
  // Exceptions from the standard library or third parties: their C++ name.
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace kav

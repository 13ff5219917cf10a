// The services part of the wrapper context.
#include "templates/TabrixWrapperContext.h"

namespace kav {

void TWrapperContext::BuildServices() {}

TWrapperContext TWrapperContext::CreateFromUsedInterfaces() { return TWrapperContext(); }

}  // namespace kav

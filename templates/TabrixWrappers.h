// Generates client code from a server's model and services: the wrapper
// context and the wrapper endpoint.
#pragma once
#include "orm/Tabrix.h"
#include "templates/KavMustache.h"
#include "templates/TabrixWrapperContext.h"
#include "templates/TabrixWrapperEndpoint.h"

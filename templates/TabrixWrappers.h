// Generates client code from a server's model and services.
#pragma once
#include "orm/Tabrix.h"
#include "templates/KavMustache.h"

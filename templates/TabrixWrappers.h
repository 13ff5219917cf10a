// Generates client code from a server's model and services.
#pragma once
#include "templates/KavMustache.h"
#include "orm/Tabrix.h"

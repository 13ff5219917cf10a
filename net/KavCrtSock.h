// HTTP transport: sockets, the HTTP server core and the socket HTTP server.
#pragma once
#include "core/KavCommons.h"
#include "compress/KavLZ.h"

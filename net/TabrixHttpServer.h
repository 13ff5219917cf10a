// Publishes REST servers over HTTP.
#pragma once
#include "net/KavCrtSock.h"
#include "orm/Tabrix.h"

// The SQLite 3 wrapper.
#pragma once
#include "orm/Tabrix.h"

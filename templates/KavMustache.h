// The Mustache template engine.
#pragma once
#include "core/KavCommons.h"

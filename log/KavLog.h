// Logging: log families, log files, rotation and console echo.
#pragma once
#include "core/KavCommons.h"
#include "compress/KavLZ.h"
#include "log/KavLogTypes.h"
#include "log/KavLogWriter.h"
#include "log/KavLogFamily.h"

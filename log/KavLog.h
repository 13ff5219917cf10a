// Logging: log families, log files, rotation and console echo.
#pragma once
#include "compress/KavLZ.h"
#include "core/KavCommons.h"
#include "log/KavLogFamily.h"
#include "log/KavLogTypes.h"
#include "log/KavLogWriter.h"
#include "log/KavMapFile.h"
#include "log/KavStackScan.h"

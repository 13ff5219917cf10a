// The REST server core, the interface-based services and the ORM model.
#pragma once
#include "core/KavCommons.h"
#include "log/KavLog.h"
#include "orm/TabrixInterfaceFactory.h"
#include "orm/TabrixMonitorText.h"
#include "orm/TabrixRestInputs.h"
#include "orm/TabrixRestMonitor.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestStat.h"
#include "orm/TabrixRestSystemInfo.h"
#include "orm/TabrixServiceExecution.h"
#include "orm/TabrixServiceFactory.h"

// In-memory tables and the SQLite-backed REST server.
#pragma once
#include "storage/KavSQLite3.h"
#include "storage/TabrixFullMemoryServer.h"
#include "storage/TabrixRestStorage.h"
#include "storage/TabrixStorageInMemory.h"
#include "storage/TabrixSQLite3Values.h"
#include "storage/TabrixSQLite3RTree.h"
#include "storage/TabrixSQLite3Server.h"
#include "storage/TabrixSQLite3VirtualTable.h"

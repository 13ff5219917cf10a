// The SQLite 3 wrapper: connections, prepared statements and their cache,
// the framework's collations and functions, backups and the client SQL rule.
#pragma once
#include "orm/Tabrix.h"
#include "storage/KavSQLite3Backup.h"
#include "storage/KavSQLite3Blob.h"
#include "storage/KavSQLite3ClientSQL.h"
#include "storage/KavSQLite3Database.h"
#include "storage/KavSQLite3Error.h"
#include "storage/KavSQLite3Functions.h"
#include "storage/KavSQLite3JSONCache.h"
#include "storage/KavSQLite3Request.h"
#include "storage/KavSQLite3StatementCache.h"

// HTTP transport: sockets, the HTTP server core and the socket HTTP server.
#pragma once
#include "compress/KavLZ.h"
#include "core/KavCommons.h"
#include "net/KavBlockingQueue.h"
#include "net/KavHttpCompress.h"
#include "net/KavHttpRequestHead.h"
#include "net/KavHttpServer.h"
#include "net/KavHttpServerCore.h"
#include "net/KavHttpSocket.h"
#include "net/KavHttpText.h"
#include "net/KavSocket.h"
#include "net/KavSocketError.h"
#include "net/KavThreadPool.h"

// A minimal blocking HTTP/1.1 client for tests: one request per call on its
// own loopback connection, the answer read up to its Content-Length.
#pragma once

#include <string>

namespace kav::testkit {

struct THttpAnswer {
  int Status = 0;
  std::string Head;  // status line and headers
  std::string Body;
  // The value of a header (name compared without regard to case), or "".
  std::string Header(const std::string& name) const;
};

// Sends raw request bytes to 127.0.0.1:port; Status is 0 when the connection
// fails or the answer is malformed. Gives up after timeoutMs.
THttpAnswer SendRawHttp(int port, const std::string& request, int timeoutMs = 5000);

// A request with the given verb, path and extra header lines ("Name: value\r\n"...).
THttpAnswer SendHttp(int port, const std::string& verb, const std::string& path,
                     const std::string& headers = "", const std::string& body = "");

}  // namespace kav::testkit

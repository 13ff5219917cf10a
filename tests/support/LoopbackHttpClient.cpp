/*
 * Composes HTTP/1.1 requests, sends them over a blocking IPv4 loopback socket and splits the
 * answer into status, head and body. SendHttp builds the request text and hands it to SendRawHttp,
 * which does the socket work and uses THttpAnswer::Header on the head it has just stored to learn
 * how long the body is. No state is kept between calls: the socket is opened and closed within
 * one.
 */
#include "tests/support/LoopbackHttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kav::testkit {

// Looks at the text after each line break, so the status line is skipped, and wants a colon right
// after the name: "Content" does not match "Content-Length: 5".
std::string THttpAnswer::Header(const std::string& name) const {
  size_t pos = 0;
  while ((pos = Head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (Head.size() > pos + name.size() &&
        strncasecmp(Head.c_str() + pos, name.c_str(), name.size()) == 0 &&
        Head[pos + name.size()] == ':') {
      size_t start = Head.find_first_not_of(' ', pos + name.size() + 1);
      size_t end = Head.find("\r\n", pos);
      return start == std::string::npos || start >= end ? "" : Head.substr(start, end - start);
    }
  }
  return "";
}

THttpAnswer SendRawHttp(int port, const std::string& request, int timeoutMs) {
  THttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return answer;
  }
  // One deadline covers the whole answer, so data that trickles in does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string data;
  size_t headEnd = std::string::npos, need = std::string::npos;
  for (;;) {
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      answer.Head = data.substr(0, headEnd);
      std::string length = answer.Header("Content-Length");
      // Without a Content-Length the body counts as empty and the answer is complete at the blank
      // line.
      need = headEnd + 4 + (length.empty() ? 0 : size_t(std::atol(length.c_str())));
    }
    if (need != std::string::npos && data.size() >= need) break;
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  // An answer cut short by timeout or close keeps Status 0, though Head may be filled.
  if (need == std::string::npos || data.size() < need || data.compare(0, 7, "HTTP/1.") != 0)
    return answer;
  // In "HTTP/1.1 200 OK" the code starts at offset 9.
  answer.Status = std::atoi(data.c_str() + 9);
  answer.Body = data.substr(headEnd + 4, need - headEnd - 4);
  return answer;
}

THttpAnswer SendHttp(int port, const std::string& verb, const std::string& path,
                     const std::string& headers, const std::string& body) {
  std::string request = verb + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty() || verb == "POST" || verb == "PUT")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  return SendRawHttp(port, request);
}

}  // namespace kav::testkit

// A random byte stream from the network, as a client could send it on one
// connection: read by the socket request reader (heads, sized and chunked
// bodies, pipelined requests) in random slices, through the transport seam,
// and every request it accepts handed to the REST bridge. Nothing may
// crash, read out of bounds, hang, or accept what breaks its limits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "net/TabrixHttpServer.h"
#include "orm/TabrixRestContext.h"
#include "orm/TabrixRestServer.h"

namespace {

using namespace kav;

class TFuzzModel final : public ISQLRestServerModel {
 public:
  std::string_view Root() const override { return "root"; }
  int GetTableIndex(std::string_view) const override { return -1; }
  int TablesCount() const override { return 0; }
  std::string_view TableName(int) const override { return {}; }
  const TClassInfo* TableClass(int) const override { return nullptr; }
};

// Serves the fuzz input in slices whose sizes come from the input itself,
// with a "nothing yet" between slices as a non-blocking socket gives.
class TMemoryTransport final : public TSockTransport {
 public:
  TMemoryTransport(std::string_view data, uint8_t seed) : fData(data), fSeed(seed | 1) {}
  ssize_t Recv(int, void* buf, size_t len) override {
    if (fPos == fData.size()) return 0;
    if ((fCalls++ & 1) == 0) return -1;
    fSeed = uint8_t(fSeed * 37 + 11);
    size_t n = std::min({len, fData.size() - fPos, size_t(fSeed % 64) + 1});
    memcpy(buf, fData.data() + fPos, n);
    fPos += n;
    return ssize_t(n);
  }
  ssize_t Send(int, const iovec* iov, int count) override {
    size_t n = 0;
    for (int i = 0; i < count; i++) n += iov[i].iov_len;
    return ssize_t(n);
  }

 private:
  std::string_view fData;
  size_t fPos = 0;
  size_t fCalls = 0;
  uint8_t fSeed;
};

struct TBridge {
  TBridge() : Server(&Model) {
    Server.ServiceMethodRegister("Echo", [](TSQLRestServerURIContext& Ctxt) {
      Ctxt.Returns("{\"n\":" + std::to_string(Ctxt.Call->InBody.size()) + "}");
    });
    Http = std::make_unique<TSQLHttpServer>("127.0.0.1:0", std::vector<TSQLRestServer*>{&Server},
                                            "+", useHttpSocket, 1);
  }
  TFuzzModel Model;
  TSQLRestServer Server;
  std::unique_ptr<TSQLHttpServer> Http;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static TBridge bridge;
  THttpServerLimits limits;
  limits.MaxHeaderBytes = 2048;
  limits.MaxHeaderLines = 16;
  limits.MaxBodyBytes = 8192;
  limits.MaxChunkBytes = 1024;
  limits.MaxDecodedBytes = 16384;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  close(fds[1]);
  THttpServerSocket sock(nullptr, &limits);
  sock.InitRequest(fds[0]);
  sock.SetEdgeTriggered(false);
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  sock.SetTransport(std::make_unique<TMemoryTransport>(stream, data[0]));
  // Each call takes at least one byte or a would-block, so this ends.
  for (size_t round = 0; round < 4 * size + 16; round++) {
    THttpHeadResult r = sock.TryReadHead();
    if (r == THttpHeadResult::NeedMore) continue;
    if (r == THttpHeadResult::Error) break;
    if (sock.Headers.size() > limits.MaxHeaderLines || sock.Method.empty()) abort();
    while ((r = sock.TryReadBody()) == THttpHeadResult::NeedMore) round++;
    if (r == THttpHeadResult::Error) {
      uint32_t s = sock.ErrorStatus();
      if (s != 0 && s != 400 && s != 408 && s != 413 && s != 431) abort();
      break;
    }
    if (sock.Content.size() > limits.MaxDecodedBytes ||
        sock.ContentLength != int64_t(sock.Content.size()))
      abort();
    THttpServerRequest ctxt(bridge.Http->HttpServer(), 1, nullptr);
    ctxt.Prepare(sock.URL, sock.Method, sock.HeaderGetText(), sock.Content, sock.ContentType);
    try {
      uint32_t status = bridge.Http->Request(ctxt);
      if (status < 100 || status > 599) abort();
    } catch (const std::exception&) {
      // The server turns these into a 500 page.
    }
    if (!sock.KeepAliveClient) break;
    sock.ResetForNextRequest();
  }
  return 0;
}

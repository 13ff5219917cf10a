// KavLZ against LZ4 and zlib level 1: compression and decompression speed on
// REST JSON answers and log text, with the compression ratio (compressed size
// over original size) as a counter; plus CRC-32, the container checksum and
// the two HTTP codecs against each other.
#include <lz4.h>
#include <zlib.h>

#include <string>

#include "bench/BenchRatio.h"
#include "compress/KavHttpCodecs.h"
#include "compress/KavLZBlock.h"
#include "compress/KavLZFile.h"
#include "compress/KavLZStream.h"
#include "compress/KavZip.h"
#include "core/KavHash.h"

namespace {

using kav::bench::Keep;

// A REST answer in the non-expanded form: {"fieldCount":N,"values":[...]}.
std::string JsonAnswer(size_t size) {
  std::string s =
      "{\"fieldCount\":5,\"values\":[\"ID\",\"FirstName\",\"LastName\",\"Email\",\"Score\"";
  static const char* first[] = {"Anna", "Bruno", "Chloe", "David", "Emma", "Farid", "Greta"};
  static const char* last[] = {"Martin", "Bernard", "Dubois", "Thomas", "Robert", "Petit"};
  for (unsigned i = 1; s.size() < size; ++i) {
    const char* f = first[(i * 7) % 7];
    const char* l = last[(i * 13) % 6];
    s += ',';
    s += std::to_string(i);
    s.append(",\"").append(f).append("\",\"").append(l).append("\",\"");
    s.append(f).append(".").append(l).append(std::to_string(i % 97));
    // The score mixes a scattered whole part with a running decimal: row 1 gives 7919.1, row 2
    // gives 5838.2, since 15838 % 10000 is 5838.
    s.append("@example.com\",").append(std::to_string((i * 7919) % 10000));
    s += '.';
    s += char('0' + i % 10);
  }
  // The loop ends at or beyond size, so this always shortens the text, usually in the middle of a
  // row. Two bytes are kept free for the closing "]}", which makes the result exactly size bytes
  // long.
  s.resize(size - 2);
  return s + "]}";
}

std::string LogText(size_t size) {
  static const char* levels[] = {"info ", "debug", "trace", "warn ", "enter", "leave"};
  static const char* texts[] = {"TSQLRestServerFullMemory.URI GET root/People/",
                                "TSQLDatabase.Execute SELECT * FROM People WHERE ID=",
                                "THttpServer.Process 200 OK application/json bytes=",
                                "TKavLog.Rotate archive .1.kavlz size="};
  std::string s;
  for (unsigned i = 0; s.size() < size; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "20261221 %02u%02u%02u%02u  ", 9 + i / 360000 % 10,
                  i / 6000 % 60, i / 100 % 60, i % 100);
    s += stamp;
    // 5 shares no factor with 6, nor 3 with 4 below, so every level and every text gets its turn,
    // and the pairs repeat after 12 lines.
    s += levels[(i * 5) % 6];
    s += "  ";
    s += texts[(i * 3) % 4];
    s += std::to_string((i * 2654435761u) % 100000);
    s += '\n';
  }
  s.resize(size);
  return s;
}

// All four inputs are built at the first call and live until the program ends, so the references
// stay valid. The benchmarks call this before their timed loop, which keeps the building out of
// the measure.
const std::string& Data(int kind) {
  static const std::string json1k = JsonAnswer(1024), json64k = JsonAnswer(65536),
                           json1m = JsonAnswer(1 << 20), log1m = LogText(1 << 20);
  switch (kind) {
    case 0:
      return json1k;
    case 1:
      return json64k;
    case 2:
      return json1m;
    default:
      return log1m;
  }
}

// Speed is counted in original bytes for both directions, so compression and decompression rates
// can be compared. A ratio of 0.25 means the output is a quarter of the input.
void Finish(benchmark::State& state, size_t original, size_t compressed) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(original));
  state.counters["ratio"] = double(compressed) / double(original);
}

// ---- KavLZ
void CompressKavLZ(benchmark::State& state, int kind) {
  const std::string& in = Data(kind);
  // The output buffer is allocated once at the worst-case size, so the loop times only the
  // compressor.
  std::string out(kav::KavLZCompressBound(in.size()), '\0');
  size_t n = 0;
  for (auto _ : state) Keep(n = kav::KavLZCompress(in.data(), in.size(), out.data()));
  Finish(state, in.size(), n);
}
void DecompressKavLZ(benchmark::State& state, int kind) {
  const std::string& in = Data(kind);
  std::string block(kav::KavLZCompressBound(in.size()), '\0');
  // Compresses into the oversized buffer, then trims it to the length returned, so that the
  // decompressor gets exactly one block.
  block.resize(kav::KavLZCompress(in.data(), in.size(), block.data()));
  std::string out(in.size(), '\0');
  for (auto _ : state)
    Keep(kav::KavLZDecompress(block.data(), block.size(), out.data(), out.size()));
  // Compared once after the loop, outside the timing. A run marked as failed is skipped by the
  // ratio reporter, so a broken round trip gives no ratio.
  if (out != in) state.SkipWithError("KavLZ round trip differs");
  Finish(state, in.size(), block.size());
}

// ---- LZ4
void CompressLZ4(benchmark::State& state, int kind) {
  const std::string& in = Data(kind);
  // LZ4 takes its sizes as int, which is enough here because the largest input is 1 MiB.
  std::string out(size_t(LZ4_compressBound(int(in.size()))), '\0');
  int n = 0;
  for (auto _ : state)
    Keep(n = LZ4_compress_default(in.data(), out.data(), int(in.size()), int(out.size())));
  Finish(state, in.size(), size_t(n));
}
void DecompressLZ4(benchmark::State& state, int kind) {
  const std::string& in = Data(kind);
  std::string block(size_t(LZ4_compressBound(int(in.size()))), '\0');
  block.resize(
      size_t(LZ4_compress_default(in.data(), block.data(), int(in.size()), int(block.size()))));
  std::string out(in.size(), '\0');
  for (auto _ : state)
    Keep(LZ4_decompress_safe(block.data(), out.data(), int(block.size()), int(out.size())));
  if (out != in) state.SkipWithError("LZ4 round trip differs");
  Finish(state, in.size(), block.size());
}

// ---- zlib level 1, raw deflate, one-shot calls as zlib users write them
size_t Deflate1(const std::string& in, std::string& out) {
  // Zeroed fields make zlib use its default allocator. The negative window bits ask for raw
  // deflate, with neither zlib header nor checksum.
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  // A single Z_FINISH call completes the stream only if out has room for all of it. Callers
  // therefore pass an eighth more than the input plus 128 bytes, which is 1280 for 1024.
  deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}
void CompressZlib(benchmark::State& state, int kind) {
  const std::string& in = Data(kind);
  std::string out(in.size() + in.size() / 8 + 128, '\0');
  size_t n = 0;
  // Each iteration also pays for setting up and freeing the zlib state, as Deflate1 does both.
  for (auto _ : state) Keep(n = Deflate1(in, out));
  Finish(state, in.size(), n);
}
void DecompressZlib(benchmark::State& state, int kind) {
  const std::string& in = Data(kind);
  std::string block(in.size() + in.size() / 8 + 128, '\0');
  block.resize(Deflate1(in, block));
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    // A finished stream cannot simply be run again, so each iteration starts a new one, and its
    // setup is part of the time. The window bits must stay negative as in Deflate1, or inflate
    // would look for a zlib header.
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(block.data());
    z.avail_in = uInt(block.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    Keep(inflate(&z, Z_FINISH));
    inflateEnd(&z);
  }
  if (out != in) state.SkipWithError("zlib round trip differs");
  Finish(state, in.size(), block.size());
}

void Register() {
  // The order must match the kinds in Data, because the index serves as both name and input. The
  // part before the "/" is what pairs a codec with its peers in the ratio lines.
  static const char* names[] = {"json_1k", "json_64k", "json_1m", "log_1m"};
  for (int kind = 0; kind < 4; ++kind) {
    const std::string c = std::string("compress_") + names[kind];
    const std::string d = std::string("decompress_") + names[kind];
    benchmark::RegisterBenchmark((c + "/tabrix").c_str(), CompressKavLZ, kind);
    benchmark::RegisterBenchmark((c + "/lz4").c_str(), CompressLZ4, kind);
    benchmark::RegisterBenchmark((c + "/zlib1").c_str(), CompressZlib, kind);
    benchmark::RegisterBenchmark((d + "/tabrix").c_str(), DecompressKavLZ, kind);
    benchmark::RegisterBenchmark((d + "/lz4").c_str(), DecompressLZ4, kind);
    benchmark::RegisterBenchmark((d + "/zlib1").c_str(), DecompressZlib, kind);
  }
}

// ---- checksums on 1 MB: CRC-32 against zlib's, the container checksum
// against Adler-32 (zlib's cheap checksum, for scale)
void Crc32Ours(benchmark::State& state) {
  // Kind 3 is the 1 MiB log text, shared by the four checksum benchmarks.
  const std::string& in = Data(3);
  for (auto _ : state) Keep(kav::Crc32(0, in.data(), in.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
void Crc32Zlib(benchmark::State& state) {
  const std::string& in = Data(3);
  for (auto _ : state) Keep(crc32(0, reinterpret_cast<const Bytef*>(in.data()), uInt(in.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
void ChecksumOurs(benchmark::State& state) {
  const std::string& in = Data(3);
  for (auto _ : state) Keep(kav::ChecksumHash32(in.data(), in.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
void ChecksumAdler(benchmark::State& state) {
  const std::string& in = Data(3);
  // Adler-32 starts from 1, whereas CRC-32 above starts from 0.
  for (auto _ : state) Keep(adler32(1, reinterpret_cast<const Bytef*>(in.data()), uInt(in.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(Crc32Ours)->Name("crc32_1m/tabrix");
BENCHMARK(Crc32Zlib)->Name("crc32_1m/zlib");
BENCHMARK(ChecksumOurs)->Name("checksum_1m/tabrix");
BENCHMARK(ChecksumAdler)->Name("checksum_1m/adler32");

// ---- the two HTTP codecs on a 64 KB JSON answer: "kavlz" against "gzip"
void EncodeBody(benchmark::State& state, kav::THttpSocketCompress codec) {
  const std::string& in = Data(1);
  std::string body;
  for (auto _ : state) {
    // The codec replaces body in place, so every iteration needs a new copy of the input. The copy
    // is timed, equally for both codecs.
    body = in;
    Keep(codec(body, true));
  }
  Finish(state, in.size(), body.size());
}
void DecodeBody(benchmark::State& state, kav::THttpSocketCompress codec) {
  const std::string& in = Data(1);
  std::string encoded = in, body;
  // Encoded once before the loop; true selects encoding, false decoding.
  codec(encoded, true);
  for (auto _ : state) {
    body = encoded;
    Keep(codec(body, false));
  }
  if (body != in) state.SkipWithError("codec round trip differs");
  Finish(state, in.size(), encoded.size());
}
// The explicit names put both codecs under one comparison, which the default names built from
// function and capture would not do.
BENCHMARK_CAPTURE(EncodeBody, kavlz, &kav::KavLZHttpCodec)->Name("http_encode_64k/tabrix");
BENCHMARK_CAPTURE(EncodeBody, gzip, &kav::GZipHttpCodec)->Name("http_encode_64k/gzip");
BENCHMARK_CAPTURE(DecodeBody, kavlz, &kav::KavLZHttpCodec)->Name("http_decode_64k/tabrix");
BENCHMARK_CAPTURE(DecodeBody, gzip, &kav::GZipHttpCodec)->Name("http_decode_64k/gzip");

// The comma expression runs Register during static initialisation, so its benchmarks are known
// before main runs them.
const int registered = (Register(), 0);

}  // namespace

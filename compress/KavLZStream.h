// KavLZ stream block: a self-checking container for one in-memory buffer.
//
//   header  magic, stored size S, checksum of stored data, uncompressed size,
//           checksum of uncompressed data (5 little-endian 32-bit words)
//   body    S bytes: a raw KavLZ block, or the data itself when compressing
//           would make it larger (then both sizes and checksums are equal)
//   trailer S + 28 (the container size, to find it from the end), magic
//
// The magic names the content kind. Functions are pure and safe from any
// thread; readers never raise for bad content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/KavStream.h"
#include "core/KavTypes.h"

namespace kav {

// Magic numbers of the containers the framework writes.
inline constexpr uint32_t KAVLZ_MAGIC_LOG = 0xABA51051;         // rotated log files
inline constexpr uint32_t KAVLZ_MAGIC_BACKUP = 0xABA5A5AB;      // SQLite database backups
inline constexpr uint32_t KAVLZ_MAGIC_SYMBOLMAP = 0xA5A5A5A5;   // compact symbol maps
inline constexpr uint32_t KAVLZ_MAGIC_MEMSTORAGE = 0xA5ABA5A5;  // in-memory storage files

inline constexpr size_t KAVLZ_STREAM_HEADER_SIZE = 20;
inline constexpr size_t KAVLZ_STREAM_TRAILER_SIZE = 8;

// Appends the container of n bytes of source to destination; returns the
// bytes appended (S + 28). Raises EKavException when n exceeds
// KAVLZ_MAX_LENGTH, or "StreamLZ: KavLZ compression overflow" should the
// compressor ever pass its bound.
size_t KavLZStreamWrite(const void* source, size_t n, std::string& destination, uint32_t magic);

// Reads the container found at position in data, or, when the header there
// has another magic, the one whose trailer ends data (a container appended
// to a file). On success result holds the uncompressed bytes and position
// moves past the container (and its trailer when one follows). On any
// mismatch returns false and leaves position and result unchanged.
bool KavLZStreamRead(const void* data, size_t size, size_t& position, uint32_t magic,
                     RawByteString& result);
// The same from the start of data.
bool KavLZStreamRead(std::string_view data, uint32_t magic, RawByteString& result);

// Stream forms. Write: the container of the whole source at dest's position;
// returns S + 28, or 0 when there is no destination. Read: the container at
// source's position (or the one whose trailer ends source), as a new memory
// stream positioned at 0, or null on any mismatch; on success source's
// position moves past the container. A memory stream is read in place.
size_t KavLZStreamWrite(TMemoryStream& source, TStream* dest, uint32_t magic);
std::unique_ptr<TMemoryStream> KavLZStreamRead(TStream& source, uint32_t magic);

}  // namespace kav

// The overlap function of R-Tree tables.
#include "storage/TabrixSQLite3RTree.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

#include "storage/KavSQLite3Error.h"

namespace kav {

// Gives SQLite a function that tells whether two boxes, passed as blobs, overlap. Registration
// stores the table's dimension count with the function, each call decodes both blobs against that
// count, and the comparison runs on the decoded boxes. A blob of another size is refused instead
// of being read in part.
RawUTF8 RTreeSQLFunctionName(std::string_view TableName) {
  RawUTF8 name(TableName);
  name += "_in";
  return name;
}

RawByteString RTreeBoxToBlob(const TSQLRTreeBox& Box) {
  RawByteString blob;
  for (int d = 0; d < Box.Dimensions && d < RTreeMaxDimensions; d++) {
    blob.append(reinterpret_cast<const char*>(&Box.Min[d]), sizeof(double));
    blob.append(reinterpret_cast<const char*>(&Box.Max[d]), sizeof(double));
  }
  return blob;
}

bool RTreeBlobToBox(std::string_view Blob, int Dimensions, TSQLRTreeBox& Box) {
  // Two dimensions need exactly 2 * 2 * 8 = 32 bytes. Box is left as it was when the size does not
  // fit.
  if (Dimensions < 1 || Dimensions > RTreeMaxDimensions ||
      Blob.size() != size_t(Dimensions) * 2 * sizeof(double))
    return false;
  Box.Dimensions = Dimensions;
  const char* p = Blob.data();
  for (int d = 0; d < Dimensions; d++) {
    // Copied rather than read through a double pointer, since the blob may start at an address not
    // aligned for one.
    std::memcpy(&Box.Min[d], p, sizeof(double));
    std::memcpy(&Box.Max[d], p + sizeof(double), sizeof(double));
    p += 2 * sizeof(double);
  }
  return true;
}

bool RTreeContainedIn(const TSQLRTreeBox& A, const TSQLRTreeBox& B) {
  if (A.Dimensions != B.Dimensions) return false;
  for (int d = 0; d < A.Dimensions; d++)
    if (A.Max[d] < B.Min[d] || A.Min[d] > B.Max[d]) return false;
  return true;
}

namespace {

bool ValueToBox(sqlite3_value* v, int Dimensions, TSQLRTreeBox& Box) {
  if (sqlite3_value_type(v) != SQLITE_BLOB) return false;
  // The blob is fetched before its length, the order SQLite recommends.
  const void* data = sqlite3_value_blob(v);
  const int len = sqlite3_value_bytes(v);
  if (!data || len <= 0) return false;
  return RTreeBlobToBox(std::string_view(static_cast<const char*>(data), size_t(len)),
                        Dimensions, Box);
}

void RTreeIn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) return sqlite3_result_error(ctx, "wrong number of arguments", -1);
  // The dimension count travels in the user data pointer itself, so there is nothing to allocate
  // or free.
  const int dims = int(reinterpret_cast<intptr_t>(sqlite3_user_data(ctx)));
  TSQLRTreeBox a, b;
  if (!ValueToBox(argv[0], dims, a) || !ValueToBox(argv[1], dims, b))
    return sqlite3_result_error(ctx, "invalid call", -1);
  sqlite3_result_int64(ctx, RTreeContainedIn(a, b) ? 1 : 0);
}

}  // namespace

void RegisterRTreeFunction(sqlite3* DB, std::string_view Name, int Dimensions) {
  const RawUTF8 name(Name);
  // Any argument count reaches the function, which answers the misuse.
  SQLite3Check(DB,
               sqlite3_create_function_v2(DB, name.c_str(), -1, SQLITE_ANY | SQLITE_DETERMINISTIC,
                                          reinterpret_cast<void*>(intptr_t(Dimensions)), RTreeIn,
                                          nullptr, nullptr, nullptr),
               "create_function");
}

}  // namespace kav

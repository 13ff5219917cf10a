// The SQL function of an R-Tree table ("<Table>_in"): whether two boxes,
// given as blobs, overlap. A box blob holds the table's coordinates in field
// order as native doubles: minimum then maximum of each dimension (an
// R-Tree record class declares them in that order).
//
// Pure functions; registration is per connection.
#pragma once

#include <string_view>

#include "core/KavTypes.h"

struct sqlite3;

namespace kav {

// The most dimensions an R-Tree table has.
inline constexpr int RTreeMaxDimensions = 5;

struct TSQLRTreeBox {
  int Dimensions = 0;
  double Min[RTreeMaxDimensions] = {};
  double Max[RTreeMaxDimensions] = {};
};

// "<Table>_in".
RawUTF8 RTreeSQLFunctionName(std::string_view TableName);
// The blob of a box (2 doubles per dimension).
RawByteString RTreeBoxToBlob(const TSQLRTreeBox& Box);
// False unless the blob holds exactly the coordinates of Dimensions
// dimensions (1..RTreeMaxDimensions).
bool RTreeBlobToBox(std::string_view Blob, int Dimensions, TSQLRTreeBox& Box);
// In every dimension, A's maximum is not below B's minimum and A's minimum
// not above B's maximum.
bool RTreeContainedIn(const TSQLRTreeBox& A, const TSQLRTreeBox& B);

// Registers Name(blob, blob) on the connection: 1 when the boxes overlap,
// else 0; "wrong number of arguments" for another argument count, "invalid
// call" when either value is not a box blob of Dimensions dimensions.
void RegisterRTreeFunction(sqlite3* DB, std::string_view Name, int Dimensions);

}  // namespace kav

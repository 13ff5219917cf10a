// The checks every ORM write of a request passes, whether it comes alone
// (POST, PUT, DELETE on a table URI) or inside a batch: the call's rights on
// the table and row, the body (one JSON object of the table's own fields,
// with the computed fields added when the server computes them), and the
// own-user limits. Each reads the table and row from the context's Table
// fields, so a batch points them at the row it writes before asking.
//
// Called on the thread that serves the request; the functions keep no state.
#pragma once

#include <string_view>

#include "core/KavTypes.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRestContext.h"

namespace kav {

struct TJSONObjectDecoder;
class TSQLRecordProperties;

namespace restdetail {

// What the call's rights allow for a write of Method (mPOST, mPUT, mDELETE)
// on Ctxt.Table (its Index and ID).
enum class TWriteRight : uint8_t {
  wrRefused,
  wrGranted,
  // a PUT of the caller's own user record under the own-password right:
  // only the password and the display name may change
  wrOwnUserOnly
};
TWriteRight WriteRightOf(const TSQLRestServerURIContext& Ctxt, TSQLURIMethod Method);

// Checks Body (one JSON object naming only fields of the table, the ID
// allowed) and, under OwnUserOnly, that only the own-user members change;
// then adds the fields the server computes before the write (Occasion seAdd
// or seUpdate) when it does so. False with the answer's text and status in
// Error and Status otherwise.
bool PrepareWriteBody(TSQLRestServerURIContext& Ctxt, const TSQLRecordProperties& Props,
                      TSQLEvent Occasion, bool OwnUserOnly, RawUTF8& Body, RawUTF8& Error,
                      uint32_t& Status);

}  // namespace restdetail
}  // namespace kav

/*
 * Turns published-service JSON into registry entries with an expiry time, and answers searches on
 * them by service name or URI. Both registration paths parse their text before taking fLock, then
 * store through Register, which expects the lock to be held. The searches take the lock themselves
 * and skip entries past their expiry, which stay in fList until the same URI registers again.
 * fLock is not recursive, so code holding it must not call FindService or another locking method.
 */
#include "orm/TabrixRestStat.h"

#include <chrono>

#include "core/KavCase.h"
#include "core/KavCrc.h"
#include "core/KavDocVariant.h"
#include "core/KavJSONSerializer.h"
#include "core/KavTextWriter.h"

namespace kav {

namespace {

// The steady clock does not jump when the system time is changed, so an expiry can be compared
// with a later reading.
uint64_t NowMilliSec() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void AddJSONString(TTextWriter& W, std::string_view name, std::string_view value) {
  W.AddPropName(name);
  W.Add('"');
  W.AddJSONEscape(value);
  W.Add('"');
}

// A missing or null member counts as empty text and succeeds; otherwise GetAsRawUTF8 decides.
// Clearing value first keeps an earlier content from surviving.
bool TextMember(const TDocVariantData& doc, std::string_view name, RawUTF8& value) {
  value.clear();
  const Variant* v = doc.GetVarData(name);
  if (!v || v->IsEmptyOrNull()) return true;
  return doc.GetAsRawUTF8(name, value);
}

}  // namespace

RawUTF8 TSQLRestServerURI::ToJSON() const {
  auto W = TTextWriter::CreateOwnedStream(256);
  W->Add('{');
  AddJSONString(*W, "Address", Address);
  W->Add(',');
  AddJSONString(*W, "Port", Port);
  W->Add(',');
  AddJSONString(*W, "Root", Root);
  W->Add('}');
  return W->Text();
}

RawUTF8 TServicesPublishedInterfaces::ToJSON() const {
  auto W = TTextWriter::CreateOwnedStream(256);
  W->AddShort("{\"PublicURI\":");
  W->AddString(PublicURI.ToJSON());
  W->AddShort(",\"Names\":[");
  for (size_t i = 0; i < Names.size(); ++i) {
    if (i) W->Add(',');
    W->Add('"');
    W->AddJSONEscape(Names[i]);
    W->Add('"');
  }
  W->AddShort("]}");
  return W->Text();
}

// Members are filled as the parsing goes on, so after false the object may be half read and is to
// be dropped.
bool TServicesPublishedInterfaces::FromJSON(std::string_view JSON) {
  while (!JSON.empty() && uint8_t(JSON.front()) <= ' ') JSON.remove_prefix(1);
  // One "[" is dropped here, so "[{...}]" is read as "{...}". The trimming at the end stops at the
  // "}" of the object.
  if (!JSON.empty() && JSON.front() == '[') JSON.remove_prefix(1);
  // A trailing "]" of that array is left over after the object.
  while (!JSON.empty() && (uint8_t(JSON.back()) <= ' ' || JSON.back() == ']'))
    JSON.remove_suffix(1);
  TDocVariantData doc;
  if (!doc.InitJSON(JSON) || !doc.IsObject()) return false;
  const TDocVariantData* u = nullptr;
  if (!doc.GetAsDocVariant("PublicURI", u) || !u->IsObject()) return false;
  if (!TextMember(*u, "Address", PublicURI.Address) || !TextMember(*u, "Port", PublicURI.Port) ||
      !TextMember(*u, "Root", PublicURI.Root))
    return false;
  Names.clear();
  const Variant* names = doc.GetVarData("Names");
  // Without "Names" the list stays empty, which Register takes as a request to remove the entry.
  if (!names || names->IsEmptyOrNull()) return true;
  const TDocVariantData* n = nullptr;
  if (!doc.GetAsDocVariant("Names", n) || !n->IsArray()) return false;
  for (const Variant& item : n->Values()) {
    const RawUTF8* text = item.AsUTF8();
    if (!text) return false;
    Names.push_back(*text);
  }
  return true;
}

// Keeps at most one entry per URI: the old match is erased before the new one is appended, which
// also keeps the list ordered newest last. uri refers into Services, so the move has to come after
// the comparison loop.
void TServicesPublishedInterfacesList::Register(TServicesPublishedInterfaces&& Services) {
  // Under fLock.
  const TSQLRestServerURI& uri = Services.PublicURI;
  for (size_t i = 0; i < fList.size(); ++i) {
    const TSQLRestServerURI& e = fList[i].Services.PublicURI;
    if (SameIdentifier(e.Address, uri.Address) && SameIdentifier(e.Port, uri.Port) &&
        SameIdentifier(e.Root, uri.Root)) {
      fList.erase(fList.begin() + ptrdiff_t(i));
      break;
    }
  }
  // Tested after the erase, so that publishing no names unregisters the URI.
  if (Services.Names.empty()) return;
  // With a timeout of 5000 and a clock at 100000, the entry expires at 105000 and Alive is false
  // from that reading on. With a timeout of 0, Alive ignores this value.
  const uint64_t expires =
      NowMilliSec() + (fTimeOutMS ? uint64_t(fTimeOutMS) : uint64_t(2147483647));
  fList.push_back({std::move(Services), expires});
}

bool TServicesPublishedInterfacesList::RegisterFromClientJSON(std::string_view JSON,
                                                              std::string_view CallerRemoteIP) {
  const uint32_t hash = Crc32c(0, JSON);
  {
    std::lock_guard lock(fLock);
    // fHasLast tells "nothing registered yet" from a real hash of 0. The hash covers the raw text,
    // so different spacing makes a different registration.
    if (fHasLast && hash == fLastHash) return true;
  }
  TServicesPublishedInterfaces services;
  if (!services.FromJSON(JSON) || services.PublicURI.Address.empty()) return false;
  // An exact text comparison: Address must be spelled as in CallerRemoteIP, and an unknown caller
  // is refused.
  if (CallerRemoteIP.empty() || services.PublicURI.Address != CallerRemoteIP) return false;
  std::lock_guard lock(fLock);
  Register(std::move(services));
  // Stored only after a successful registration, so a refused text is parsed and checked again
  // when it is sent again.
  fLastHash = hash;
  fHasLast = true;
  return true;
}

void TServicesPublishedInterfacesList::RegisterFromServerJSON(std::string_view JSON) {
  TDocVariantData doc;
  if (!doc.InitJSON(JSON)) return;
  std::vector<TServicesPublishedInterfaces> all;
  // Each array item is written back to JSON so that FromJSON applies the same rules to it as to a
  // single object. An item that does not fit or has no Address is skipped without stopping the
  // others.
  auto add = [&](const RawUTF8& json) {
    TServicesPublishedInterfaces s;
    if (s.FromJSON(json) && !s.PublicURI.Address.empty()) all.push_back(std::move(s));
  };
  if (doc.IsArray()) {
    for (const Variant& item : doc.Values())
      if (const TDocVariantData* d = FindDocVariantData(item)) add(d->ToJSON());
  } else {
    add(RawUTF8(JSON));
  }
  // One lock spans the whole batch, so a search sees all of it or none. A later item with the same
  // URI replaces an earlier one.
  std::lock_guard lock(fLock);
  for (auto& s : all) Register(std::move(s));
}

std::vector<TServicesPublishedInterfaces> TServicesPublishedInterfacesList::FindService(
    std::string_view Name) const {
  std::vector<TServicesPublishedInterfaces> found;
  std::lock_guard lock(fLock);
  const uint64_t now = NowMilliSec();
  // Counts down to visit the newest first: three entries give 2, 1, 0, and an empty list gives no
  // pass.
  for (size_t i = fList.size(); i-- > 0;) {
    const TEntry& e = fList[i];
    if (!Alive(e, now)) continue;
    for (const RawUTF8& n : e.Services.Names)
      if (n == Name) {
        // Copies the entry, so the result stays valid after the lock is released. The break
        // returns an entry once even if it lists the name twice.
        found.push_back(e.Services);
        break;
      }
  }
  return found;
}

std::vector<RawUTF8> TServicesPublishedInterfacesList::FindServiceAll(std::string_view Name) const {
  std::vector<RawUTF8> uris;
  for (const TServicesPublishedInterfaces& s : FindService(Name))
    uris.push_back(s.PublicURI.Address + ":" + s.PublicURI.Port + "/" + s.PublicURI.Root);
  return uris;
}

// The "*" branch locks and walks fList itself, while the other relies on the lock inside
// FindService, so the lock cannot be taken once around both.
void TServicesPublishedInterfacesList::FindServiceAll(std::string_view Name, TTextWriter& W) const {
  W.Add('[');
  if (Name == "*") {
    std::lock_guard lock(fLock);
    const uint64_t now = NowMilliSec();
    for (const TEntry& e : fList) {
      if (!Alive(e, now)) continue;
      W.AddString(e.Services.ToJSON());
      W.Add(',');
    }
  } else {
    for (const TServicesPublishedInterfaces& s : FindService(Name)) {
      W.AddString(s.PublicURI.ToJSON());
      W.Add(',');
    }
  }
  // Each entry wrote a comma after itself, so the last one has to go before the "]".
  W.CancelLastComma();
  W.Add(']');
}

// The index is a position in fList, expired entries counted, and a later registration may shift
// it.
int TServicesPublishedInterfacesList::FindURI(const TSQLRestServerURI& URI) const {
  std::lock_guard lock(fLock);
  const uint64_t now = NowMilliSec();
  for (size_t i = 0; i < fList.size(); ++i) {
    const TSQLRestServerURI& e = fList[i].Services.PublicURI;
    if (Alive(fList[i], now) && SameIdentifier(e.Address, URI.Address) &&
        SameIdentifier(e.Port, URI.Port) && SameIdentifier(e.Root, URI.Root))
      return int(i);
  }
  return -1;
}

// Counts the stored entries, including those that have expired but are still in the list.
int TServicesPublishedInterfacesList::Count() const {
  std::lock_guard lock(fLock);
  return int(fList.size());
}

}  // namespace kav

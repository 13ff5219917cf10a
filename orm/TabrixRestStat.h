// What the built-in services "Stat", "TimeStamp" and "CacheFlush" of a REST
// server work with: the registry of services published by clients (which
// "Stat?findservice=" searches) and the record cache the server may have.
//
// The registry is shared by all request threads and locks itself; the cache
// is implemented by the ORM layer and must be thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/KavTypes.h"

namespace kav {

class TTextWriter;

// Where a client publishes its services.
struct TSQLRestServerURI {
  RawUTF8 Address;
  RawUTF8 Port;
  RawUTF8 Root;
  // {"Address":...,"Port":...,"Root":...}
  RawUTF8 ToJSON() const;
};

// One client's published services.
struct TServicesPublishedInterfaces {
  TSQLRestServerURI PublicURI;
  std::vector<RawUTF8> Names;
  // {"PublicURI":{...},"Names":[...]}
  RawUTF8 ToJSON() const;
  // Reads the JSON form (a leading "[" skipped); false when it does not fit.
  bool FromJSON(std::string_view JSON);
};

// The services published by clients, newest last, each with an expiry.
class TServicesPublishedInterfacesList {
 public:
  // Entries expire TimeOutMS after their registration; 0 keeps them.
  explicit TServicesPublishedInterfacesList(uint32_t TimeOutMS = 0) : fTimeOutMS(TimeOutMS) {}

  // Registers the services a client publishes. Only a client may publish
  // its own address: the registration is refused (false) unless Address
  // equals CallerRemoteIP, so that no caller can redirect another client's
  // entry. The same text as the last one registered does nothing. An entry
  // of the same address, port and root is replaced; one with no names is
  // removed.
  bool RegisterFromClientJSON(std::string_view JSON, std::string_view CallerRemoteIP);
  // The same for a list trusted by the server itself ([{...},{...}]).
  void RegisterFromServerJSON(std::string_view JSON);
  // The entries publishing Name (case-sensitive), newest first.
  std::vector<TServicesPublishedInterfaces> FindService(std::string_view Name) const;
  // Their URIs as "Address:Port/Root".
  std::vector<RawUTF8> FindServiceAll(std::string_view Name) const;
  // "[...]": for "*" every entry's full JSON in list order, else the PublicURI
  // JSON of each entry publishing Name, newest first.
  void FindServiceAll(std::string_view Name, TTextWriter& W) const;
  // Index of the entry of that URI ("Address:Port/Root", any case), -1 when none.
  int FindURI(const TSQLRestServerURI& URI) const;
  int Count() const;

 private:
  struct TEntry {
    TServicesPublishedInterfaces Services;
    uint64_t Expires;  // monotonic ms
  };
  bool Alive(const TEntry& e, uint64_t now) const { return fTimeOutMS == 0 || e.Expires > now; }
  void Register(TServicesPublishedInterfaces&& Services);

  uint32_t fTimeOutMS;
  mutable std::mutex fLock;
  std::vector<TEntry> fList;
  uint32_t fLastHash = 0;
  bool fHasLast = false;
};

// A server's record cache, as the built-in services see it.
class ISQLRestRecordCache {
 public:
  virtual ~ISQLRestRecordCache() = default;
  // Bytes held by the cached records.
  virtual uint64_t CachedMemory() const = 0;
  // Empties every table's cache.
  virtual void Flush() = 0;
  // Empties one table's cache.
  virtual void FlushTable(int TableIndex) = 0;
  // Switches caching on for the table (when it is worth it) and lists ID,
  // without content, unless the whole table is cached or ID is listed.
  virtual void CacheID(int TableIndex, TID ID) = 0;
  // What the ORM tells the cache so that it never answers a stale record:
  // the cached JSON object of a record (false when none is held), the stored
  // content of a record just read or written (empty: the record is gone),
  // and a record deleted or changed in a way the server did not read back.
  virtual bool Retrieve(int TableIndex, TID ID, RawUTF8& JSON) {
    (void)TableIndex;
    (void)ID;
    (void)JSON;
    return false;
  }
  virtual void Notify(int TableIndex, TID ID, std::string_view JSON) {
    (void)TableIndex;
    (void)ID;
    (void)JSON;
  }
  virtual void NotifyDeletion(int TableIndex, TID ID) {
    (void)TableIndex;
    (void)ID;
  }
};

}  // namespace kav

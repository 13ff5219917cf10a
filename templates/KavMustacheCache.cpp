// The process-wide template cache.
#include "templates/KavMustacheCache.h"

namespace kav {

TKavMustacheCache& TKavMustacheCache::Instance() {
  // C++ initialises a local static once, even when several threads arrive here together.
  static TKavMustacheCache cache;
  return cache;
}

std::shared_ptr<const TKavMustache> TKavMustacheCache::Parse(std::string_view templateText) {
  {
    std::lock_guard<std::mutex> lock(fLock);
    auto it = fMap.find(templateText);
    if (it != fMap.end()) {
      // Moves the entry to the front. splice relinks the node without copying it, so the iterator
      // kept in fMap stays valid.
      fLru.splice(fLru.begin(), fLru, it->second);
      return *it->second;
    }
  }
  // Parsed outside the lock: a long parse never stalls other threads' hits.
  auto parsed = std::shared_ptr<const TKavMustache>(TKavMustache::Create(templateText));
  std::lock_guard<std::mutex> lock(fLock);
  // Counts a parse even when another thread has cached the same text meanwhile; a text that raises
  // in Create never gets here.
  fParseCount++;
  auto it = fMap.find(templateText);
  if (it != fMap.end()) return *it->second;  // another thread was first
  fLru.push_front(parsed);
  // The key views the text inside the parsed template, not the caller's templateText, which may
  // end after this call.
  fMap.emplace(std::string_view(parsed->Template()), fLru.begin());
  fTextBytes += parsed->Template().size();
  EvictLocked();
  return parsed;
}

void TKavMustacheCache::EvictLocked() {
  // The newest entry (at the front) always stays, even when alone too big.
  while (fLru.size() > 1 && (fLru.size() > MaxEntries || fTextBytes > MaxTextBytes)) {
    const std::shared_ptr<const TKavMustache>& last = fLru.back();
    fTextBytes -= last->Template().size();
    // The key goes before pop_back, which may free the template whose text it views.
    fMap.erase(std::string_view(last->Template()));
    fLru.pop_back();
  }
}

bool TKavMustacheCache::UnParse(std::string_view templateText) {
  std::shared_ptr<const TKavMustache> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(fLock);
  auto it = fMap.find(templateText);
  if (it == fMap.end()) return false;
  // Keeps the text alive through both erasures below, since the map's key views it.
  dropped = *it->second;
  fTextBytes -= dropped->Template().size();
  fLru.erase(it->second);
  fMap.erase(it);
  return true;
}

size_t TKavMustacheCache::Count() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fMap.size();
}

size_t TKavMustacheCache::ParseCount() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fParseCount;
}

std::shared_ptr<const TKavMustache> TKavMustache::Parse(std::string_view templateText) {
  return TKavMustacheCache::Instance().Parse(templateText);
}

bool TKavMustache::UnParse(std::string_view templateText) {
  return TKavMustacheCache::Instance().UnParse(templateText);
}

}  // namespace kav

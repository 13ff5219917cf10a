// TKavMustacheCache: the process-wide cache of parsed templates, keyed by
// their full text.
//
// Thread-safe: one lock guards look-up, insertion and removal; parsing runs
// outside it. Entries are shared with their users, so dropping one (UnParse,
// or the least recently used one when the cache is full) never frees a
// template another thread is rendering. The cache holds at most MaxEntries
// templates and MaxTextBytes bytes of template text.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "templates/KavMustacheTemplate.h"

namespace kav {

class TKavMustacheCache {
 public:
  static constexpr size_t MaxEntries = 1024;
  static constexpr size_t MaxTextBytes = 64 << 20;

  // The process-wide instance, created on first use.
  static TKavMustacheCache& Instance();

  // The cached template of that text, parsed and added when missing (a text
  // that fails to parse raises and is not cached).
  std::shared_ptr<const TKavMustache> Parse(std::string_view templateText);
  // Drops the entry; true when there was one.
  bool UnParse(std::string_view templateText);
  size_t Count() const;
  // Parses done since the process started (cache misses).
  size_t ParseCount() const;

 private:
  using TLru = std::list<std::shared_ptr<const TKavMustache>>;
  void EvictLocked();

  mutable std::mutex fLock;
  // Most recently used first; the map's keys view the templates' own text.
  TLru fLru;
  std::unordered_map<std::string_view, TLru::iterator> fMap;
  size_t fTextBytes = 0;
  size_t fParseCount = 0;
};

}  // namespace kav

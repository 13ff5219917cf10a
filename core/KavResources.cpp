/*
 * Keeps a process-wide list of named byte strings that registration and lookup both scan under one
 * lock, with registration overwriting a matching entry so that no two entries share a name.
 */
#include "core/KavResources.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/KavCase.h"

namespace kav {
namespace {

struct TResource {
  std::string Name;
  // Only a view is kept: registration copies the name but not the bytes.
  std::string_view Data;
};

struct TResourceRegistry {
  std::mutex Lock;
  std::vector<TResource> Items;
};

TResourceRegistry& Registry() {
  static TResourceRegistry r;  // built on first use, also from static initialisers
  return r;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameIdentifier(a, b);
}

}  // namespace

void RegisterResource(std::string_view Name, std::string_view Data) {
  TResourceRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  for (TResource& item : r.Items)
    if (SameName(item.Name, Name)) {
      item.Data = Data;
      return;
    }
  r.Items.push_back({std::string(Name), Data});
}

bool FindResource(std::string_view Name, std::string_view& Data) {
  TResourceRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  for (const TResource& item : r.Items)
    if (SameName(item.Name, Name)) {
      // Written only on a match; a failed lookup leaves the caller's view unchanged.
      Data = item.Data;
      return true;
    }
  return false;
}

}  // namespace kav

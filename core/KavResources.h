// The program's embedded blobs: named byte strings compiled into the
// executable (Linux has no resource section the framework could read), found
// by name at run time. Generated code registers them at start-up
// (tabrix_embed_resource in cmake/Tabrix.cmake turns a file into such a
// registration); tests and programs may register their own.
//
// The registry is process-wide and guarded by its own lock: any thread may
// register or look up. Registered bytes must outlive every use (static data).
#pragma once

#include <string_view>

namespace kav {

// Registers Data under Name (case-insensitive); a second registration of
// the same name replaces the first.
void RegisterResource(std::string_view Name, std::string_view Data);
// The bytes registered under Name; false when there are none.
bool FindResource(std::string_view Name, std::string_view& Data);

// Registers a blob while static objects are built.
struct TResourceRegistration {
  TResourceRegistration(std::string_view Name, std::string_view Data) {
    RegisterResource(Name, Data);
  }
};

}  // namespace kav

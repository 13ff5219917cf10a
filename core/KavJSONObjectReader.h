// Filling objects from JSON through their published properties: the reading
// counterpart of the object writer.
//
// ReadObjectFromJSON walks a writable, zero-terminated JSON buffer with the
// in-place cursor (KavJSONReader.h) and sets each published property of the
// instance's class descriptor by name. Objects, records and arrays nested in
// properties are read to a depth of JSONMaxNestingDepth; deeper input is
// invalid. Items of object arrays are created from the declared item class,
// or from a "ClassName" member naming a class registered for JSON that
// descends from it; classes are never created from the process-wide registry
// on behalf of JSON input.
//
// The registries of this unit (classes JSON may name, custom class readers,
// the hooks of other units) are process-wide and guarded by locks; register
// at start-up. Reading itself is reentrant: one buffer, one thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "core/KavObject.h"
#include "core/KavRtti.h"
#include "core/KavTypes.h"

namespace kav {

// Options of ReadObjectFromJSON. Values given to a property setter are
// temporaries owned (and freed) by the reader whatever the setter does, so
// j2oSetterExpectsToFreeTempInstance is accepted and changes nothing.
KAV_ENUM(TJSONToObjectOption, uint8_t, j2oIgnoreUnknownProperty, j2oIgnoreStringType,
         j2oIgnoreUnknownEnum, j2oHandleCustomVariants, j2oHandleCustomVariantsWithinString,
         j2oSetterExpectsToFreeTempInstance);
using TJSONToObjectOptions = TSet<TJSONToObjectOption>;

// Reads the JSON value at From into Instance. Valid tells whether the value
// fitted; the result is the position after the parsed value (nullptr when
// the input ended there or on error).
//  - null deletes Instance and sets it to nullptr (Instance must be owned by
//    the caller and not freed elsewhere afterwards), Valid being set;
//  - {...} sets the published properties by name (case-insensitive); an
//    unknown name is invalid unless j2oIgnoreUnknownProperty; properties read
//    before an invalid one stay set;
//  - a class with a registered custom reader is handed to it;
//  - a list-like instance reads [...]: a text list (TRawUTF8List, TStrings)
//    one string per element, an object list (TObjectList) one new object
//    per element (of the class named by its "ClassName" member, else of
//    ItemClass), a collection one new item per element. It is cleared
//    first, and left empty (invalid) by anything but an array.
// ItemClass gives the item class of an object list read directly (unused
// otherwise). A missing Instance returns From unchanged.
char* ReadObjectFromJSON(TObject*& Instance, char* From, bool& Valid,
                         const TClassInfo* ItemClass = nullptr, TJSONToObjectOptions Options = {});
// The same for an owned instance (null resets it).
char* ReadObjectFromJSON(std::unique_ptr<TObject>& Instance, char* From, bool& Valid,
                         const TClassInfo* ItemClass = nullptr, TJSONToObjectOptions Options = {});
// The same for an instance the caller keeps whatever the JSON says: null is
// valid and leaves it as it is.
char* ReadObjectFromJSON(TObject& Instance, char* From, bool& Valid,
                         const TClassInfo* ItemClass = nullptr, TJSONToObjectOptions Options = {});
// Convenience form on a text (parsed in a private copy): true when valid.
bool ObjectLoadJSON(TObject& Instance, std::string_view JSON, TJSONToObjectOptions Options = {});

// An array of objects: "[" {...}, ... "]" fills List (cleared first) with new
// instances of ItemClass, or, when an item starts with a "ClassName" member,
// of that class if it is registered for JSON and descends from ItemClass
// (ItemClass nullptr means TObject). null clears the list and is valid.
char* ReadObjectArrayFromJSON(std::vector<std::unique_ptr<TObject>>& List, char* From, bool& Valid,
                              const TClassInfo* ItemClass, TJSONToObjectOptions Options = {});

// Reads one JSON value at From into Data, a value of the described Type
// (the engine behind the properties). Returns the position after the value
// (nullptr at the end of the input); Valid tells whether it fitted.
char* ReadValueFromJSON(const TTypeInfo& Type, void* Data, char* From, bool& Valid,
                        TJSONToObjectOptions Options = {});

// The ordinal of an enumeration name compared with SameIdentifier: as a
// whole first, then against each name stripped of its lower-case prefix
// ("Locked" finds amLocked). -1 when unknown.
int32_t FindEnumOrdinal(const TEnumInfo& Enum, std::string_view Name);

// The JSON of an object through the current default JSON writer class
// (WriteObject, 4096-byte buffer); none gives "null".
RawUTF8 ObjectToJSONText(const TObject* Object, uint32_t WriteObjectOptions);

// --- classes that JSON may name -------------------------------------------

// Adds a class (each once) to the classes a "ClassName" member may name.
void RegisterClassForJSON(const TClassInfo& Class);
void RegisterClassForJSON(std::initializer_list<const TClassInfo*> Classes);
// The registered class of that name (ASCII case ignored), or nullptr. The
// class found last is tried first. Never looks at the process-wide registry.
const TClassInfo* FindClassForJSON(std::string_view ClassName);
// The class named by the "ClassName" first member of the object at P (not
// modified), when that class is registered for JSON; nullptr otherwise.
const TClassInfo* JSONRetrieveObjectClass(const char* P);

// --- readers of other units -----------------------------------------------

// A class-specific reader: reads the value at From into Instance and returns
// the position after it (nullptr at the end or on error), setting Valid.
using TJSONCustomClassReader = char* (*)(TObject& Instance, char* From, bool& Valid,
                                         TJSONToObjectOptions Options);
// Registers (or with nullptr removes) the reader of a class and its
// descendants.
void RegisterCustomJSONReader(const TClassInfo& Class, TJSONCustomClassReader Reader);

// Readers that other units plug in. Each entry left null keeps the
// built-in behaviour:
//  - Document: a JSON object or array into a variant (with
//    j2oHandleCustomVariantsWithinString also JSON held in a string); it
//    reads the value at From into Data of Type, returns the position after
//    it and sets Valid (built in: objects and arrays are invalid);
//  - IsORMRecord tells which classes are ORM records, whose "ID"/"RowID"
//    members go to SetRecordID (built in: none).
// Arrays of values and records use their own JSON form (KavDynArrayJSON.h).
struct TJSONReaderHooks {
  using TValueReader = char* (*)(const TTypeInfo& Type, void* Data, char* From, bool& Valid,
                                 TJSONToObjectOptions Options);
  TValueReader Document = nullptr;
  bool (*IsORMRecord)(const TClassInfo& Class) = nullptr;
  void (*SetRecordID)(TObject& Record, int64_t ID) = nullptr;
};
// Installs the non-null entries of Hooks (at start-up, before reading).
void SetJSONReaderHooks(const TJSONReaderHooks& Hooks);

}  // namespace kav

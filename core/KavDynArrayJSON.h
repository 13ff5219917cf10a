// JSON forms of dynamic arrays and records, driven by their descriptors.
//
// An array is "[" items "]"; a described record is an object of its fields
// in declaration order. Types may register their own reader and writer
// (RegisterCustomJSONSerializer), used wherever the type appears. A record
// type without fields is written as its binary form in Base64 behind the
// blob marker. Readers work in place on a writable zero-terminated buffer,
// like the JSON cursor, and never raise on malformed input (nullptr).
//
// The registry of custom serializers is filled at start-up; reads are
// thread-safe.
#pragma once

#include <functional>

#include "core/KavDynArray.h"

namespace kav {

class TTextWriter;

enum TJSONCustomParserSerializationOption : uint8_t {
  soReadIgnoreUnknownFields = 1,
  soWriteHumanReadable = 2,
  soCustomVariantCopiedByReference = 4,
};
using TJSONCustomParserSerializationOptions = uint8_t;

// Reads the value at P into data; sets valid, stores the separator that
// ended the value in endOfObject and returns the position after it (as the
// JSON cursor does).
using TDynArrayJSONCustomReader =
    std::function<char*(char* P, void* data, bool& valid, char& endOfObject)>;
using TDynArrayJSONCustomWriter = std::function<void(TTextWriter& W, const void* data)>;

// Both empty: unregisters.
void RegisterCustomJSONSerializer(const TTypeInfo* type, TDynArrayJSONCustomReader reader,
                                  TDynArrayJSONCustomWriter writer);
void RegisterCustomJSONSerializerSetOptions(const TTypeInfo* type,
                                            TJSONCustomParserSerializationOptions options);
TJSONCustomParserSerializationOptions CustomJSONSerializerOptions(const TTypeInfo* type);
// True when a reader or a writer is registered for the type.
bool HasCustomJSONSerializer(const TTypeInfo* type);

void AddDynArrayJSON(TTextWriter& W, const TDynArray& array, bool enumSetsAsText = false);
void AddRecordJSON(TTextWriter& W, const void* record, const TTypeInfo& type);
// The JSON of a record with every field at its default value.
void AddVoidRecordJSON(TTextWriter& W, const TTypeInfo& type);

RawUTF8 DynArraySaveJSON(const TDynArray& array, bool enumSetsAsText = false);
// Reads "[...]" at P into the array; returns the position after "]" (after
// its separator when EndOfObject is given), or nullptr (the array is then
// left as far as it was read).
char* DynArrayLoadJSON(TDynArray& array, char* P, char* EndOfObject = nullptr);

RawUTF8 RecordSaveJSON(const void* record, const TTypeInfo& type);
template <class T>
RawUTF8 RecordSaveJSON(const T& record) {
  return RecordSaveJSON(&record, *TypeInfo<T>());
}
// Reads an object (or a blob-marker string holding the binary form) at P.
char* RecordLoadJSON(void* record, const TTypeInfo& type, char* P, char* EndOfObject = nullptr);
template <class T>
bool RecordLoadJSON(T& record, RawUTF8 json) {  // json is parsed in place: a private copy
  return RecordLoadJSON(&record, *TypeInfo<T>(), json.data()) != nullptr;
}

}  // namespace kav

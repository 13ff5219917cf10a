// TJSONSerializer: the object-aware writer, which writes any described
// object (KAV_CLASS) as JSON from its published properties.
//
// The class kind of an object is found by walking its ancestors by name
// (records, monitors, password holders, exceptions, text lists...), or in
// the process-wide registry of custom class serializers, through which
// upper layers (the ORM's result tables, for instance) add their own
// writers. TTextWriter::CreateJSONWriter makes a TJSONSerializer.
//
// A serializer, like every writer, is used by one thread at a time; the
// custom serializer registry is thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "core/KavObject.h"
#include "core/KavTextWriter.h"

namespace kav {

// A persistent object holding a password, published as "Password". The
// serializer writes it as "***" unless woStorePasswordInClear is given.
class TKavPersistentWithPassword : public TPersistent {
  KAV_CLASS(TKavPersistentWithPassword, TPersistent, "KavJSONSerializer")
 public:
  const RawUTF8& Password() const { return fPassword; }
  void SetPassword(const RawUTF8& value) { fPassword = value; }
  static void Publish(TClassPublisher<TKavPersistentWithPassword>& p) {
    p.Field("Password", &TKavPersistentWithPassword::fPassword);
  }

 protected:
  RawUTF8 fPassword;
};

class TJSONSerializer;

// Writes a whole object of a registered class (and of its descendants).
using TJSONSerializerCustomWriter = std::function<void(
    TJSONSerializer& writer, const TObject& value, TTextWriterWriteObjectOptions options)>;

// Per-writer property hook: returns true when it wrote the property (its
// name and value, without separator) itself.
using TOnWriteObjectProperty =
    std::function<bool(TJSONSerializer& writer, const TObject& instance, const TPropInfo& prop,
                       TTextWriterWriteObjectOptions options)>;

class TJSONSerializer : public TTextWriter {
 public:
  using TTextWriter::TTextWriter;
  static std::unique_ptr<TJSONSerializer> CreateOwnedStream(size_t aBufSize = 4096);
  std::string_view ClassName() const override { return "TJSONSerializer"; }

  // Writes aObject (null gives null) following aOptions.
  void WriteObject(const TObject* aObject,
                   TTextWriterWriteObjectOptions aOptions = woDontStoreDefault) override;

  void SetOnWriteObjectProperty(TOnWriteObjectProperty aHook) {
    fOnWriteObjectProperty = std::move(aHook);
  }

  // Registers the writer of a class and its descendants (an empty writer
  // removes the registration). Thread-safe.
  static void RegisterCustomSerializer(const TClassInfo& aClass,
                                       TJSONSerializerCustomWriter aWriter);

  // One value of a described type as JSON (objects with aOptions).
  void AddTypedJSON(const TTypeInfo& aType, const void* aValue,
                    TTextWriterWriteObjectOptions aOptions = woDontStoreDefault);

 protected:
  void WriteProperties(const TObject& aObject, const TClassInfo& aClass, int aKind,
                       TTextWriterWriteObjectOptions aOptions);
  // Where the properties of one object stand: a comment must follow the ","
  // of its property, which is only known to be needed once the next one comes.
  struct TEntryState {
    RawUTF8 Comment;
    bool Human = false;
  };
  // Starts an entry: the pending comment, then a new indented line.
  void StartEntry(TEntryState& aState);
  // Writes one property with its name, starting its entry first; false when
  // it is skipped (no entry started).
  bool WriteProperty(const TObject& aObject, const TPropInfo& aProp, int aKind,
                     TTextWriterWriteObjectOptions aOptions, TEntryState& aState);
  void WriteObjArray(const TTypeInfo& aType, const void* aValue,
                     TTextWriterWriteObjectOptions aOptions);
  void WriteEnum(const TTypeInfo& aType, int64_t aValue, TTextWriterWriteObjectOptions aOptions);
  void WriteSet(const TTypeInfo& aType, uint64_t aBits, TTextWriterWriteObjectOptions aOptions);
  bool EnumSetsAsText(TTextWriterWriteObjectOptions aOptions) const;

  TOnWriteObjectProperty fOnWriteObjectProperty;
};

}  // namespace kav

// TRawUTF8List: an ordered list of UTF-8 texts, each with an optional object
// slot, with name/value items ("name=value") and change notification.
//
// The list may own its objects (aOwnObjects): it then frees an item's object
// when the item is deleted, replaced or cleared. Objects read back from a
// binary form are integer tags, never owned. TRawUTF8ListHashed keeps a hash
// of its texts for fast IndexOf on large lists.
//
// A list belongs to one thread at a time.
#pragma once

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/KavObject.h"
#include "core/KavTypes.h"

namespace kav {

class TStream;

class TRawUTF8List : public TObject {
  KAV_CLASS(TRawUTF8List, TObject, "KavCommons")
 public:
  using TNotify = std::function<void(TRawUTF8List& sender)>;

  explicit TRawUTF8List(bool aOwnObjects = false);
  TRawUTF8List(const TRawUTF8List&) = delete;
  TRawUTF8List& operator=(const TRawUTF8List&) = delete;
  ~TRawUTF8List() override;

  int Count() const { return int(fList.size()); }
  int Capacity() const { return int(fList.capacity()); }
  // Below the count, items beyond it are dropped (their owned objects freed);
  // 0 or less empties the list.
  void SetCapacity(int capacity);
  bool CaseSensitive() const { return fCaseSensitive; }
  void SetCaseSensitive(bool value) {
    fCaseSensitive = value;
    Changed();
  }
  const RawUTF8& NameValueSep() const { return fNameValueSep; }
  void SetNameValueSep(std::string_view sep) { fNameValueSep = sep; }
  bool ObjectsOwned() const { return fObjectsOwned; }
  void SetOnChange(TNotify onChange) { fOnChange = std::move(onChange); }

  int Add(std::string_view text);
  int AddObject(std::string_view text, TObject* object);
  // Adds text unless IndexOf finds it; returns its index either way.
  int AddIfNotExisting(std::string_view text, bool* wasAdded = nullptr);
  int AddObjectIfNotExisting(std::string_view text, TObject* object, bool* wasAdded = nullptr);
  // Appends every item of list (objects are shared, never owned twice: with
  // owned objects on this list only the texts are copied).
  void AddRawUTF8List(const TRawUTF8List& list);

  void Delete(int index);
  // Deletes the first item equal to text; returns its index or -1.
  int Delete(std::string_view text);
  // Deletes the first "name=..." item; returns its index or -1.
  int DeleteFromName(std::string_view name);
  // Reads the value of an existing name, deleting the item with thenDelete.
  bool UpdateValue(std::string_view name, RawUTF8& value, bool thenDelete);
  bool PopFirst(RawUTF8& text, TObject** object = nullptr);
  bool PopLast(RawUTF8& text, TObject** object = nullptr);
  void Clear();

  virtual int IndexOf(std::string_view text) const;
  int IndexOfName(std::string_view name) const;
  int IndexOfObject(const TObject* object) const;

  // Out of range: empty text / null object; Put and PutObject ignore it.
  const RawUTF8& Get(int index) const;
  void Put(int index, std::string_view text);
  TObject* GetObject(int index) const;
  void PutObject(int index, TObject* object);
  TObject* GetObjectByName(std::string_view name) const;
  RawUTF8 GetName(int index) const;
  RawUTF8 GetValueAt(int index) const;
  RawUTF8 GetValue(std::string_view name) const;
  void SetValue(std::string_view name, std::string_view value);

  RawUTF8 GetText(std::string_view delimiter = "\r\n") const;
  void SetText(std::string_view text, std::string_view delimiter = "\r\n");
  // Reads a text file (skipping a UTF-8 byte-order mark), one item per line;
  // lines may end with CR LF or LF. False when the file cannot be read.
  bool LoadFromFile(const std::string& fileName);
  void SaveToStream(TStream& dest, std::string_view delimiter = "\r\n") const;
  bool SaveToFile(const std::string& fileName, std::string_view delimiter = "\r\n") const;

  // Notifications are held back until the outermost EndUpdate, which makes
  // one call when anything changed.
  void BeginUpdate();
  void EndUpdate();

  // Direct access for the binary writer and reader.
  const std::vector<RawUTF8>& ListPtr() const { return fList; }
  bool HasObjects() const { return !fObjects.empty(); }
  // Replaces the whole content: texts and integer tags (not owned).
  void AssignFrom(std::vector<RawUTF8> texts, std::vector<uint32_t> tags);

 protected:
  virtual void Changed();
  bool TextEquals(std::string_view a, std::string_view b) const;

 private:
  void Grow();
  void EnsureObjects();
  void FreeObject(int index);
  void RemoveAt(int index);

  std::vector<RawUTF8> fList;
  std::vector<TObject*> fObjects;  // empty until a first object is set
  bool fObjectsOwned;
  bool fCaseSensitive = true;
  RawUTF8 fNameValueSep = "=";
  TNotify fOnChange;
  int fOnChangeLevel = 0;
  bool fOnChangeTriggered = false;
};

// The same list, with IndexOf through a hash of the texts, rebuilt lazily
// after changes. The hash folds text exactly as the comparison does.
class TRawUTF8ListHashed : public TRawUTF8List {
  KAV_CLASS(TRawUTF8ListHashed, TRawUTF8List, "KavCommons")
 public:
  using TRawUTF8List::TRawUTF8List;
  int IndexOf(std::string_view text) const override;

 protected:
  void Changed() override;

 private:
  RawUTF8 Key(std::string_view text) const;
  mutable std::unordered_map<RawUTF8, int> fHash;
  mutable bool fHashValid = false;
};

// Compares two UTF-8 texts character by character, folding characters up to
// U+00FF through the code page 1252 upper-case table.
bool SameTextWinAnsiFolded(std::string_view a, std::string_view b);

}  // namespace kav

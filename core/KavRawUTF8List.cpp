/*
 * Keeps an ordered list of UTF-8 texts, each with an optional object pointer, and lets items be
 * read as name/value pairs. Objects sit in a second array that stays empty until one is needed and
 * afterwards runs parallel to the texts, so edits must treat both alike. Edits report through
 * Changed(), which BeginUpdate and EndUpdate hold back and merge into one callback. The hashed
 * variant uses the same signal to drop its index, which the next lookup rebuilds.
 */
#include "core/KavRawUTF8List.h"

#include "core/KavCase.h"
#include "core/KavStream.h"

namespace kav {

namespace {

// Next code point of UTF-8 text; invalid bytes are taken one by one.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  uint8_t c = uint8_t(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // The mask strips the length bits of the lead byte. For C3 A9, extra is 1 and the mask 0x1F,
  // leaving 3; the next byte gives (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; k++) {
    // The top bit lies outside anything the decoding can produce, so a lead byte cut short never
    // equals a real character, and Fold leaves it unchanged.
    if (i >= s.size() || (uint8_t(s[i]) & 0xC0) != 0x80) return c | 0x80000000u;  // lone byte
    cp = (cp << 6) | (uint8_t(s[i++]) & 0x3F);
  }
  return cp;
}

uint32_t Fold(uint32_t cp) { return cp <= 255 ? UpperWinAnsiTable[cp] : cp; }

// Upper-case copy of at most 248 bytes of name, ASCII only.
bool StartsWithNameAndSep(std::string_view item, std::string_view name, std::string_view sep) {
  if (name.size() > 248) name = name.substr(0, 248);
  if (item.size() < name.size() + sep.size()) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (UpperAnsi7Table[uint8_t(item[i])] != UpperAnsi7Table[uint8_t(name[i])]) return false;
  // The separator must follow the name directly and is compared exactly: with "=", the name "ab"
  // matches "AB=1" but not "abc=1".
  return item.substr(name.size(), sep.size()) == sep;
}

}  // namespace

bool SameTextWinAnsiFolded(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (Fold(NextCodePoint(a, i)) != Fold(NextCodePoint(b, j))) return false;
  // Both texts must end together, otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

TRawUTF8List::TRawUTF8List(bool aOwnObjects) : fObjectsOwned(aOwnObjects) {}

TRawUTF8List::~TRawUTF8List() {
  fOnChange = nullptr;
  if (fObjectsOwned)
    for (TObject* o : fObjects) delete o;
}

bool TRawUTF8List::TextEquals(std::string_view a, std::string_view b) const {
  return fCaseSensitive ? a == b : SameTextWinAnsiFolded(a, b);
}

void TRawUTF8List::Changed() {
  if (fOnChangeLevel > 0) {
    fOnChangeTriggered = true;
    return;
  }
  if (fOnChange) fOnChange(*this);
}

void TRawUTF8List::BeginUpdate() {
  // Only the outermost call resets the flag, so a nested batch cannot lose a change already
  // recorded.
  if (fOnChangeLevel++ == 0) fOnChangeTriggered = false;
}

void TRawUTF8List::EndUpdate() {
  if (fOnChangeLevel <= 0) return;
  // Three Add calls inside a batch give one callback here, and a batch without changes gives none.
  // An unmatched EndUpdate has already returned above.
  if (--fOnChangeLevel == 0 && fOnChangeTriggered) {
    fOnChangeTriggered = false;
    if (fOnChange) fOnChange(*this);
  }
}

void TRawUTF8List::Grow() {
  if (fList.size() == fList.capacity()) {
    // Grows by an eighth plus 256: an empty list gets room for 256 items, a full one of 256 gets
    // 544.
    size_t capacity = fList.size() + fList.size() / 8 + 256;
    fList.reserve(capacity);
    if (!fObjects.empty()) fObjects.reserve(capacity);
  }
}

// Creates the slots on first use, one null per existing text, which establishes the rule that
// fObjects is either empty or as long as fList.
void TRawUTF8List::EnsureObjects() {
  if (fObjects.empty()) {
    fObjects.reserve(fList.capacity());
    fObjects.resize(fList.size(), nullptr);
  }
}

void TRawUTF8List::SetCapacity(int capacity) {
  if (capacity <= 0) {
    Clear();
    fList.shrink_to_fit();
    fObjects.shrink_to_fit();
    return;
  }
  if (size_t(capacity) < fList.size()) {
    // Objects beyond the new size must be freed before the resize drops their pointers.
    for (int i = capacity; i < Count(); i++) FreeObject(i);
    fList.resize(capacity);
    if (!fObjects.empty()) fObjects.resize(capacity);
    fList.shrink_to_fit();
    Changed();
  } else {
    fList.reserve(capacity);
    if (!fObjects.empty()) fObjects.reserve(capacity);
  }
}

int TRawUTF8List::Add(std::string_view text) { return AddObject(text, nullptr); }

int TRawUTF8List::AddObject(std::string_view text, TObject* object) {
  Grow();
  fList.emplace_back(text);
  // Runs after the text is appended, so the new slots already include this item. Lists without
  // objects never allocate them.
  if (object) EnsureObjects();
  if (!fObjects.empty()) {
    fObjects.resize(fList.size(), nullptr);
    fObjects.back() = object;
  }
  Changed();
  return Count() - 1;
}

int TRawUTF8List::AddIfNotExisting(std::string_view text, bool* wasAdded) {
  return AddObjectIfNotExisting(text, nullptr, wasAdded);
}

// If the text is already present, the object is neither stored nor deleted, so the caller keeps
// it; wasAdded tells which case occurred.
int TRawUTF8List::AddObjectIfNotExisting(std::string_view text, TObject* object, bool* wasAdded) {
  int index = IndexOf(text);
  if (wasAdded) *wasAdded = index < 0;
  return index >= 0 ? index : AddObject(text, object);
}

void TRawUTF8List::AddRawUTF8List(const TRawUTF8List& list) {
  // Adding a list to itself would never end, since Count() would rise with each pass.
  if (&list == this || list.Count() == 0) return;
  BeginUpdate();
  // An owning list takes only the texts, as copying the pointers would let it delete objects that
  // the source still refers to.
  for (int i = 0; i < list.Count(); i++)
    AddObject(list.fList[i], fObjectsOwned ? nullptr : list.GetObject(i));
  EndUpdate();
}

void TRawUTF8List::FreeObject(int index) {
  if (fObjectsOwned && size_t(index) < fObjects.size()) {
    delete fObjects[index];
    fObjects[index] = nullptr;
  }
}

// Neither checks the index nor notifies; callers do both. The object is freed first because erase
// shifts the slots.
void TRawUTF8List::RemoveAt(int index) {
  FreeObject(index);
  fList.erase(fList.begin() + index);
  if (!fObjects.empty()) fObjects.erase(fObjects.begin() + index);
}

void TRawUTF8List::Delete(int index) {
  // Also absorbs the -1 of a failed search, so the overloads below can pass their result on
  // untested.
  if (index < 0 || index >= Count()) return;
  RemoveAt(index);
  Changed();
}

int TRawUTF8List::Delete(std::string_view text) {
  int index = IndexOf(text);
  Delete(index);
  return index;
}

int TRawUTF8List::DeleteFromName(std::string_view name) {
  int index = IndexOfName(name);
  Delete(index);
  return index;
}

bool TRawUTF8List::UpdateValue(std::string_view name, RawUTF8& value, bool thenDelete) {
  int index = IndexOfName(name);
  if (index < 0) return false;
  value = GetValueAt(index);
  if (thenDelete) Delete(index);
  return true;
}

// With a null `object`, an owned object is deleted along with its item. Otherwise it passes to the
// caller, and clearing the slot keeps RemoveAt from deleting it.
bool TRawUTF8List::PopFirst(RawUTF8& text, TObject** object) {
  if (fList.empty()) return false;
  text = std::move(fList.front());
  if (object) {
    *object = GetObject(0);
    if (!fObjects.empty()) fObjects[0] = nullptr;  // handed to the caller
  }
  RemoveAt(0);
  Changed();
  return true;
}

bool TRawUTF8List::PopLast(RawUTF8& text, TObject** object) {
  if (fList.empty()) return false;
  int last = Count() - 1;
  text = std::move(fList.back());
  if (object) {
    *object = GetObject(last);
    if (!fObjects.empty()) fObjects[last] = nullptr;
  }
  RemoveAt(last);
  Changed();
  return true;
}

void TRawUTF8List::Clear() {
  if (fList.empty() && fObjects.empty()) return;
  if (fObjectsOwned)
    for (TObject*& o : fObjects) {
      delete o;
      o = nullptr;
    }
  fList.clear();
  fObjects.clear();
  Changed();
}

int TRawUTF8List::IndexOf(std::string_view text) const {
  for (int i = 0; i < Count(); i++)
    if (TextEquals(fList[i], text)) return i;
  return -1;
}

int TRawUTF8List::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); i++)
    if (StartsWithNameAndSep(fList[i], name, fNameValueSep)) return i;
  return -1;
}

// Searching for null finds the first empty slot, or gives -1 while no slots exist.
int TRawUTF8List::IndexOfObject(const TObject* object) const {
  for (size_t i = 0; i < fObjects.size(); i++)
    if (fObjects[i] == object) return int(i);
  return -1;
}

const RawUTF8& TRawUTF8List::Get(int index) const {
  static const RawUTF8 empty;
  return index >= 0 && index < Count() ? fList[index] : empty;
}

void TRawUTF8List::Put(int index, std::string_view text) {
  if (index < 0 || index >= Count()) return;
  fList[index] = text;
  Changed();
}

TObject* TRawUTF8List::GetObject(int index) const {
  return index >= 0 && size_t(index) < fObjects.size() ? fObjects[index] : nullptr;
}

void TRawUTF8List::PutObject(int index, TObject* object) {
  if (index < 0 || index >= Count()) return;
  EnsureObjects();
  // Storing the pointer already held must not free it, or the slot would be left dangling.
  if (fObjects[index] != object) FreeObject(index);
  fObjects[index] = object;
  Changed();
}

TObject* TRawUTF8List::GetObjectByName(std::string_view name) const {
  // Matches the whole item text, not just the part before the separator; no match gives -1 and so
  // null.
  return GetObject(IndexOf(name));
}

RawUTF8 TRawUTF8List::GetName(int index) const {
  const RawUTF8& item = Get(index);
  size_t sep = item.find(fNameValueSep);
  return sep == RawUTF8::npos ? RawUTF8() : item.substr(0, sep);
}

RawUTF8 TRawUTF8List::GetValueAt(int index) const {
  const RawUTF8& item = Get(index);
  // Splits at the first separator: "a=b=c" has the name "a" and the value "b=c".
  size_t sep = item.find(fNameValueSep);
  return sep == RawUTF8::npos ? RawUTF8() : item.substr(sep + fNameValueSep.size());
}

RawUTF8 TRawUTF8List::GetValue(std::string_view name) const {
  int index = IndexOfName(name);
  return index < 0 ? RawUTF8() : GetValueAt(index);
}

// Replaces the whole item, so the name takes the spelling given here, while its position and
// object stay.
void TRawUTF8List::SetValue(std::string_view name, std::string_view value) {
  RawUTF8 item;
  item.reserve(name.size() + fNameValueSep.size() + value.size());
  item.append(name).append(fNameValueSep).append(value);
  int index = IndexOfName(name);
  if (index >= 0)
    Put(index, item);
  else
    Add(item);
}

RawUTF8 TRawUTF8List::GetText(std::string_view delimiter) const {
  size_t total = 0;
  for (const RawUTF8& s : fList) total += s.size() + delimiter.size();
  RawUTF8 result;
  result.reserve(total);
  for (int i = 0; i < Count(); i++) {
    if (i) result.append(delimiter);
    result.append(fList[i]);
  }
  return result;
}

void TRawUTF8List::SetText(std::string_view text, std::string_view delimiter) {
  BeginUpdate();
  Clear();
  if (delimiter.empty()) {
    if (!text.empty()) Add(text);
  } else {
    size_t start = 0;
    for (size_t pos; (pos = text.find(delimiter, start)) != std::string_view::npos;
         start = pos + delimiter.size())
      Add(text.substr(start, pos - start));
    // A trailing delimiter adds no empty item, but an inner one does: "a,,b," gives "a", "" and
    // "b".
    if (start < text.size()) Add(text.substr(start));
  }
  EndUpdate();
}

bool TRawUTF8List::LoadFromFile(const std::string& fileName) {
  TMemoryMap map;
  if (!map.Map(fileName)) return false;
  std::string_view text = map.View();
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  BeginUpdate();
  Clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    // For "a\r\nb\n" the first eol is 2 and next is 3; the CR is cut below, and the final newline
    // adds no item.
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line =
        text.substr(start, (eol == std::string_view::npos ? text.size() : eol) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Add(line);
    start = next;
  }
  EndUpdate();
  return true;
}

void TRawUTF8List::SaveToStream(TStream& dest, std::string_view delimiter) const {
  dest.WriteText(GetText(delimiter));
}

bool TRawUTF8List::SaveToFile(const std::string& fileName, std::string_view delimiter) const {
  return FileFromString(GetText(delimiter), fileName);
}

void TRawUTF8List::AssignFrom(std::vector<RawUTF8> texts, std::vector<uint32_t> tags) {
  BeginUpdate();
  // Must come before fObjectsOwned is switched off, so that objects owned so far are still
  // deleted.
  Clear();
  fList = std::move(texts);
  if (!tags.empty()) {
    // Tags are plain integers stored in the object slots: never owned.
    fObjectsOwned = false;
    fObjects.resize(fList.size(), nullptr);
    for (size_t i = 0; i < tags.size() && i < fObjects.size(); i++)
      fObjects[i] = reinterpret_cast<TObject*>(uintptr_t(tags[i]));
  }
  // The texts were moved in without Add, so the change has to be signalled here.
  Changed();
  EndUpdate();
}

RawUTF8 TRawUTF8ListHashed::Key(std::string_view text) const {
  if (CaseSensitive()) return RawUTF8(text);
  // Fold exactly as SameTextWinAnsiFolded compares.
  RawUTF8 key;
  key.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = Fold(NextCodePoint(text, i));
    // Each code point takes four bytes, so keys are equal exactly when the folded sequences are.
    key.append(reinterpret_cast<const char*>(&cp), sizeof(cp));
  }
  return key;
}

void TRawUTF8ListHashed::Changed() {
  // Done even inside a batch, where only the callback is delayed, so a lookup between two edits
  // sees current items.
  fHashValid = false;
  TRawUTF8List::Changed();
}

int TRawUTF8ListHashed::IndexOf(std::string_view text) const {
  // Many edits cost one rebuild at the next lookup, but alternating edits and lookups rebuild
  // every time. Even this const method may therefore write to the hash.
  if (!fHashValid) {
    fHash.clear();
    fHash.reserve(Count());
    for (int i = 0; i < Count(); i++) fHash.try_emplace(Key(Get(i)), i);  // first one wins
    fHashValid = true;
  }
  auto found = fHash.find(Key(text));
  return found == fHash.end() ? -1 : found->second;
}

}  // namespace kav

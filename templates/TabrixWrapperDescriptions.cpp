// Descriptions read from the documentation comments of source units.
//
// A "///" line starts a description; "//" or "///" lines after it continue
// it ("!" or "$" lines as a code block after "----", "-" lines as bullets);
// the first other line is the declaration it belongs to: a type ("Name =
// ...", stored under Name, an interface also becoming the current one) or a
// method of the current interface ("function Name..." or "procedure Name...",
// stored under Interface.Name, the interface named without its leading "I").
// "{$" lines start and end skipped blocks; "IMPLEMENTATION" ends the unit, as
// does a "///" with nothing after it.
#include <fstream>
#include <sstream>

#include "core/KavCase.h"
#include "templates/TabrixWrapperContext.h"

namespace kav {

namespace {

class TLineReader {
 public:
  explicit TLineReader(std::string_view text) : fText(text) {}
  // The next line from its first byte above the space; false at the end.
  bool Next(std::string_view& line) {
    if (fPos >= fText.size()) return false;
    size_t start = fPos;
    size_t end = fText.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = fText.size();
    fPos = end;
    if (fPos < fText.size() && fText[fPos] == '\r') fPos++;
    if (fPos < fText.size() && fText[fPos] == '\n' && (fPos == end || fText[fPos - 1] == '\r'))
      fPos++;
    line = fText.substr(start, end - start);
    while (!line.empty() && uint8_t(line[0]) <= ' ') line.remove_prefix(1);
    return true;
  }

 private:
  std::string_view fText;
  size_t fPos = 0;
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view AfterSlashes(std::string_view line) {
  while (!line.empty() && line[0] == '/') line.remove_prefix(1);
  while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  return line;
}

// Skips the lines of a "{$" block up to and including its closing "{$"
// line; false when the text ends first.
bool SkipBlock(TLineReader& reader) {
  std::string_view line;
  while (reader.Next(line))
    if (StartsWith(line, "{$")) return true;
  return false;
}

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

void ExtractDescriptionsFromText(std::string_view text, TDocVariantData& descriptions) {
  if (descriptions.Kind() != dvObject) descriptions.InitFast(dvObject);
  TLineReader reader(text);
  RawUTF8 currentInterface;
  std::string_view line;
  while (reader.Next(line)) {
    if (StartsWithUpper(line, "IMPLEMENTATION")) return;
    if (StartsWith(line, "{$")) {
      if (!SkipBlock(reader)) return;
      continue;
    }
    if (!StartsWith(line, "///")) continue;
    std::string_view first = AfterSlashes(line);
    if (first.empty()) return;  // an empty "///" ends the unit's descriptions
    RawUTF8 description(first);
    if (description[0] >= 'a' && description[0] <= 'z') description[0] = char(description[0] - 32);
    bool codeBlock = false;
    bool declared = false;
    while (!declared && reader.Next(line)) {
      if (StartsWith(line, "{$")) {
        if (!SkipBlock(reader)) return;
        continue;
      }
      if (StartsWith(line, "//")) {
        std::string_view rest = AfterSlashes(line);
        if (!rest.empty() && (rest[0] == '!' || rest[0] == '$')) {
          if (!codeBlock) description += "\r\n\r\n----";
          codeBlock = true;
          description += "\r\n";
          description.append(rest.substr(1));
        } else if (!rest.empty() && rest[0] == '-') {
          description += "\r\n\r\n- [*]";
          description.append(rest.substr(1));
        } else {
          description += ' ';
          description.append(rest);
        }
        continue;
      }
      // The declaration the description belongs to.
      declared = true;
      if (codeBlock) description += "\r\n----";
      size_t space = line.find(' ');
      std::string_view word = line.substr(0, space);
      if (space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '=') {
        if (descriptions.GetValueIndex(word) < 0) {
          descriptions.AddValue(word, Variant(description));
          currentInterface = !word.empty() && word[0] == 'I' ? RawUTF8(word.substr(1)) : RawUTF8();
        }
      } else if (!currentInterface.empty() &&
                 (SameIdentifier(word, "function") || SameIdentifier(word, "procedure")) &&
                 space != std::string_view::npos) {
        std::string_view rest = line.substr(space);
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == ';')) rest.remove_prefix(1);
        size_t n = 0;
        while (n < rest.size() && IsIdentChar(rest[n])) n++;
        if (n) {
          RawUTF8 key = currentInterface + "." + RawUTF8(rest.substr(0, n));
          if (descriptions.GetValueIndex(key) < 0) descriptions.AddValue(key, Variant(description));
        }
      }
    }
  }
}

void ExtractDescriptionsFromSource(std::string_view fileName, TDocVariantData& descriptions) {
  std::ifstream in{std::string(fileName), std::ios::binary};
  if (!in) return;
  std::stringstream s;
  s << in.rdbuf();
  ExtractDescriptionsFromText(s.str(), descriptions);
}

}  // namespace kav

// The wiki markup converter.
#include "templates/KavWikiMarkup.h"

#include "core/KavTextWriter.h"

namespace kav {

namespace {

// Turns wiki text into HTML in one pass, writing straight to a text writer. AddHtmlFromWiki cuts
// the text into lines and keeps one state, the block now open, to decide which tags go before each
// line; AddInline then writes the line's content. WikiToHtml runs this on its own writer and
// returns the text.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void AddInline(TTextWriter& w, std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    std::string_view rest = line.substr(i);
    if (StartsWith(rest, "http://") || StartsWith(rest, "https://")) {
      // Without a blank find_first_of gives npos, and substr then takes the whole rest of the line
      // as the link.
      size_t end = rest.find_first_of(" \t");
      std::string_view url = rest.substr(0, end);
      w.AddString("<a href=\"");
      w.AddHtmlEscape(url);
      w.AddString("\">");
      w.AddHtmlEscape(url);
      w.AddString("</a>");
      i += url.size();
      continue;
    }
    char c = line[i];
    const char* tag = c == '*' ? "strong" : c == '+' ? "em" : c == '`' ? "code" : nullptr;
    if (tag) {
      size_t close = line.find(c, i + 1);
      // A marker needs a partner later on the line and something between: "*a*" becomes strong,
      // while "**" or a lone "*" falls through and is written as text. The content is only
      // escaped, so markers do not nest.
      if (close != std::string_view::npos && close > i + 1) {
        w.Add('<');
        w.AddString(tag);
        w.Add('>');
        w.AddHtmlEscape(line.substr(i + 1, close - i - 1));
        w.Add('<', '/');
        w.AddString(tag);
        w.Add('>');
        i = close + 1;
        continue;
      }
    }
    w.AddHtmlEscape(line.substr(i, 1));
    i++;
  }
}

}  // namespace

void AddHtmlFromWiki(TTextWriter& w, std::string_view wiki) {
  enum { none, paragraph, list } state = none;
  auto close = [&] {
    if (state == paragraph) w.AddString("</p>");
    if (state == list) w.AddString("</li></ul>");
    state = none;
  };
  size_t pos = 0;
  // The bound is inclusive: empty text makes one pass as a blank line and writes nothing. After
  // the last line pos is size + 1, which ends the loop.
  while (pos <= wiki.size()) {
    size_t eol = wiki.find('\n', pos);
    if (eol == std::string_view::npos) eol = wiki.size();
    std::string_view line = wiki.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
      close();
      continue;
    }
    line.remove_prefix(first);
    if (StartsWith(line, "* ")) {
      if (state == list) {
        w.AddString("</li><li>");
      } else {
        // A bullet right after paragraph text needs no blank line, so the paragraph is closed here
        // first.
        close();
        w.AddString("<ul><li>");
        state = list;
      }
      AddInline(w, line.substr(2));
    } else {
      if (state == paragraph) {
        w.AddString("<br>");
      } else if (state == list) {
        w.Add(' ');  // a list item continued on the next line
      } else {
        w.AddString("<p>");
        state = paragraph;
      }
      AddInline(w, line);
    }
  }
  close();
}

RawUTF8 WikiToHtml(std::string_view wiki) {
  auto w = TTextWriter::CreateOwnedStream(4096);
  AddHtmlFromWiki(*w, wiki);
  RawUTF8 out;
  w->SetText(out);
  return out;
}

}  // namespace kav

// The wrapper endpoint: index page, context, rendered templates.
#include "templates/TabrixWrapperEndpoint.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/KavCase.h"
#include "core/KavDocVariant.h"
#include "core/KavFormat.h"
#include "core/KavTextWriter.h"
#include "core/KavUnicode.h"
#include "orm/TabrixRestContext.h"
#include "orm/TabrixRestServer.h"
#include "templates/KavMustache.h"
#include "templates/TabrixWrapperContext.h"

namespace kav {

namespace {

constexpr std::string_view TextContentType = "Content-Type: text/plain; charset=UTF-8";
constexpr std::string_view HtmlContentType = "Content-Type: text/html; charset=UTF-8";
// Used both to filter the folder listing and to build the file name looked up for a request, so
// the two always agree.
constexpr std::string_view TemplateExtension = ".mustache";

// The length test comes first because the subtraction is unsigned and would wrap around when s is
// shorter than the suffix.
bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameIdentifier(s.substr(s.size() - suffix.size()), suffix);
}

// Equal ignoring the case of ASCII letters only.
bool SameFileName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, so the bytes of multi-byte UTF-8 characters must match exactly.
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A part of a template request that may name a file: no delimiter, zero
// byte or "..", no leading "."; the extension also only [A-Za-z0-9._+-]
// (it ends up in a response header).
bool IsSafeName(std::string_view s, bool extension) {
  // An empty part is refused too, before s[0] is read. A request without an extension therefore
  // finds no file and ends as a 404 in ServeTemplate.
  if (s.empty() || s[0] == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    if (c == '/' || c == '\\' || c == 0) return false;
    if (extension && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '+' || c == '-'))
      return false;
  }
  return true;
}

// The file as UTF-8 text: a UTF-8 mark skipped, UTF-16 (with its mark)
// converted, anything else taken as UTF-8. Empty when missing.
RawUTF8 ReadTemplateText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  std::string bytes = s.str();
  // The mark is dropped so that it does not end up at the start of the rendered output.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE)
    return RawUnicodeToUtf8(std::string_view(bytes).substr(2));
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
    // Big-endian text is turned into little-endian by swapping each pair, so the bytes 00 41
    // become 41 00 and the same converter serves both orders. The i + 1 bound leaves an odd last
    // byte where it is.
    std::string le = bytes.substr(2);
    for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
    return RawUnicodeToUtf8(le);
  }
  return bytes;
}

// HTML-escaped for the index page; hrefs also get spaces encoded (ordinary
// names are written unchanged).
RawUTF8 Html(std::string_view s, bool href = false) {
  RawUTF8 out;
  for (char c : s) switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case ' ':
        // ServeIndex writes its href values without quotes, so a plain space would end the
        // attribute early. Outside an href the space falls through and is copied as it is.
        if (href) {
          out += "%20";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  return out;
}

// "port": the number after the first ":" of the host header, else 80.
int32_t PortOfHost(std::string_view host) {
  size_t colon = host.find(':');
  if (colon == std::string_view::npos) return 80;
  std::string_view digits = host.substr(colon + 1);
  // At most five digits are accepted, which keeps the sum at 99999 or less, so it cannot overflow.
  // "localhost:8080" gives 8080, while "localhost:" and "localhost:80a" give 80.
  if (digits.empty() || digits.size() > 5) return 80;
  int32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 80;
    port = port * 10 + (c - '0');
  }
  return port;
}

// Adds what depends on the request rather than on the model. "https" and "host" are left out when
// they do not apply, so a template can test for their presence; "uri", "protocol" and "port" are
// set for each request.
void AddRequestKeys(TSQLRestServerURIContext& Ctxt, TDocVariantData& context) {
  context.AddOrUpdateValue("uri", Variant(Ctxt.In.URIWithoutSignature));
  const bool https = Ctxt.Call->LowLevelFlags.Contains(llfSSL);
  context.AddOrUpdateValue("protocol", Variant(https ? "https" : "http"));
  if (https) context.AddOrUpdateValue("https", Variant(true));
  RawUTF8 host = Ctxt.GetInHeader("host");
  if (!host.empty()) context.AddOrUpdateValue("host", Variant(host));
  context.AddOrUpdateValue("port", Variant(PortOfHost(host)));
}

// Splits the request into template, unit, extension and an optional view. "API/Client.cs.txt"
// gives template "API", unit "Client", extension "cs" and view "txt", so "API.cs.mustache" is
// rendered and sent as plain text. Without ".txt" the same output is sent as application/cs.
void ServeTemplate(TSQLRestServerURIContext& Ctxt, const std::string& folder,
                   const std::vector<std::string>& files, Variant& context,
                   TWrapperTemplateTexts* texts) {
  std::string_view request = Ctxt.In.URIBlobFieldName;
  size_t slash = request.find('/');
  std::string_view templateName = request.substr(0, slash);
  std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : request.substr(slash + 1);
  size_t dot = rest.find('.');
  // The unit stops at the first dot, so it cannot contain one itself; what follows is read as
  // extension and view.
  std::string_view unit = rest.substr(0, dot);
  std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  RawUTF8 contentType;
  size_t viewDot = extension.find('.');
  if (viewDot != std::string_view::npos) {
    std::string_view view = extension.substr(viewDot + 1);
    extension = extension.substr(0, viewDot);
    // Emptying the unit selects the branch below that returns the template source unrendered. Any
    // other view, such as "txt", changes only the content type.
    if (SameIdentifier(view, "mustache")) unit = {};  // the template as it is
    contentType = TextContentType;
  } else {
    contentType = "Content-Type: application/" + LowerCase(extension);
  }
  RawUTF8 fileName = RawUTF8(templateName) + "." + RawUTF8(extension) + RawUTF8(TemplateExtension);
  // The file comes from the folder's own listing: no path is ever built
  // from the URL's text.
  const std::string* found = nullptr;
  // A refused name leaves found null and so gets the same 404 as a template that does not exist.
  if (IsSafeName(templateName, false) && IsSafeName(extension, true))
    for (const std::string& f : files)
      if (SameFileName(f, fileName)) {
        found = &f;
        break;
      }
  std::string path = found ? (std::filesystem::path(folder) / *found).string() : std::string();
  RawUTF8 text = found ? ReadTemplateText(path) : RawUTF8();
  // A missing file, an unreadable one and an empty one all end here, since ReadTemplateText
  // returns an empty text for each.
  if (text.empty()) {
    Ctxt.Error(fileName, 404);
    return;
  }
  // Has to run before the text is moved into the body below, and lets the parsed form of a
  // previous version be dropped. Without a texts object no versions are tracked.
  if (texts) texts->Seen(path, text);
  RawUTF8 body;
  // Also reached when the request has nothing before the dot, as in "API/.cs".
  if (unit.empty()) {
    body = std::move(text);
  } else {
    TDocVariantData& doc = DocVariantData(context);
    // These two keys exist only while a template is rendered; the "context" request does not show
    // them.
    doc.AddOrUpdateValue("templateName", Variant(*found));
    doc.AddOrUpdateValue("filename", Variant(unit));
    body = TKavMustache::Parse(text)->Render(
        context, nullptr, &TKavMustache::HelpersGetStandardList(), nullptr, true);
  }
  Ctxt.Returns(std::move(body), 200, contentType);
}

// Each file name supplies its own link parts: "API-Client.cs.mustache" is shown as "API" with the
// unit "Client" and extension "cs", and links to wrapper/API-Client/Client.cs. The part after the
// dash is only a suggested unit name; the full name before the dot still selects the template.
void ServeIndex(TSQLRestServerURIContext& Ctxt, const std::vector<std::string>& files) {
  std::string_view root = Ctxt.Server->Model().Root();
  RawUTF8 page =
      "<html><title>Tabrix Wrappers</title><body style=\"font-family:verdana;\"><h1>Generated "
      "Code Wrappers</h1><hr><h2>Available Templates:</h2><ul>";
  for (const std::string& file : files) {
    std::string_view name = file;
    size_t dot = name.find('.');
    std::string_view templateName = name.substr(0, dot);
    std::string_view rest =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    std::string_view extension = rest.substr(0, rest.find('.'));
    std::string_view shown = templateName;
    std::string_view unit = "TabrixClient";
    size_t dash = templateName.find('-');
    if (dash != std::string_view::npos) {
      shown = templateName.substr(0, dash);
      unit = templateName.substr(dash + 1);
    }
    // The tag is deliberately left open: the format below appends ">", ".txt>" or ".mustache>" to
    // the same link, giving the three views that ServeTemplate understands.
    RawUTF8 link = FormatUTF8(
        "<a href=/%/wrapper/%/%.%",
        {Html(root, true), Html(templateName, true), Html(unit, true), Html(extension, true)});
    page += FormatUTF8(
        "<li><b>%</b><br><i>%.%</i>  -  %>download as file</a>  -  %.txt>see as text</a> - "
        "%.mustache>see template</a></li><br>",
        {Html(shown), Html(unit), Html(extension), link, link, link});
  }
  page += FormatUTF8(
      "</ul><p>You can also retrieve the corresponding <a href=/%/wrapper/context>template "
      "context</a>.",
      {Html(root, true)});
  page += "<hr><p>Generated by a Dravone <i>Tabrix</i> ";
  page += TabrixVersionText();
  page += " server.";
  Ctxt.Returns(std::move(page), 200, HtmlContentType);
}

}  // namespace

std::vector<std::string> ListTemplateFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing; it gives an empty
  // list, and ServeWrapperRequest moves on to its next candidate.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Kept apart from ec so that one entry whose type cannot be read is skipped without ending the
    // loop.
    std::error_code typeError;
    if (EndsWithIgnoreCase(name, TemplateExtension) && it->is_regular_file(typeError))
      files.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorting keeps the index stable and decides which file wins
  // when two names differ only in case.
  std::sort(files.begin(), files.end());
  return files;
}

RawUTF8 ExecutableFolder() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. The result
  // keeps its final slash: "/opt/app/server" gives "/opt/app/".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, size_t(n));
  return path.substr(0, path.rfind('/') + 1);
}

// Remembers the last text seen for each path. The first sight of a path creates an empty entry, so
// old stays empty and nothing is unparsed; an unchanged text returns early.
void TWrapperTemplateTexts::Seen(const std::string& path, const RawUTF8& text) {
  RawUTF8 old;
  {
    std::lock_guard<std::mutex> lock(fLock);
    RawUTF8& last = fLast[path];
    if (last == text) return;
    old = std::move(last);
    last = text;
  }
  // The edited-away text will not be asked for again.
  if (!old.empty()) TKavMustache::UnParse(old);
}

void ServeWrapperRequest(TSQLRestServerURIContext& Ctxt, const std::vector<RawUTF8>& SearchPath,
                         std::string_view SourcePath, TWrapperTemplateTexts* Texts) {
  if (Ctxt.Method != mGET) return;  // left unanswered: the REST layer answers 400
  std::string folder;
  std::vector<std::string> files;
  // The first folder holding at least one template is used alone; folders are not merged. The
  // listing is made anew for each request, so added or removed files show up without a restart.
  for (const RawUTF8& candidate : SearchPath) {
    files = ListTemplateFiles(candidate);
    if (!files.empty()) {
      folder = candidate;
      break;
    }
  }
  if (files.empty()) {
    std::filesystem::path first = SearchPath.empty() ? std::string(".") : SearchPath[0];
    Ctxt.Error(FormatUTF8("Please copy some .mustache files in the expected folder (e.g. %)",
                          {std::filesystem::absolute(first).lexically_normal().string()}),
               400);
    return;
  }
  Variant context = ServerWrapperContext(*Ctxt.Server, SourcePath);
  // AddRequestKeys needs a document to write to, so an empty one stands in when no context
  // document came back.
  if (!FindDocVariantData(context)) context = TDocVariant::NewFast();
  AddRequestKeys(Ctxt, DocVariantData(context));
  std::string_view blob = Ctxt.In.URIBlobFieldName;
  // Tested before the template branch, which makes "context" a reserved word here.
  if (SameIdentifier(blob, "context")) {
    auto w = TTextWriter::CreateOwnedStream(65536);
    // Property names are written without quotes for reading, so the result is not strict JSON and
    // is sent as plain text.
    w->AddJSONReformat(DocVariantData(context).ToJSON(), jsonUnquotedPropName);
    RawUTF8 json;
    w->SetText(json);
    Ctxt.Returns(std::move(json), 200, TextContentType);
  } else if (!blob.empty()) {
    ServeTemplate(Ctxt, folder, files, context, Texts);
  } else {
    ServeIndex(Ctxt, files);
  }
}

void TWrapperMethodHook::Wrapper(TSQLRestServerURIContext& Ctxt) {
  // fTexts belongs to the hook rather than to the request, so the remembered texts last from one
  // request to the next.
  ServeWrapperRequest(Ctxt, SearchPath, SourcePath, &fTexts);
}

void TWrapperMethodHook::Publish(TClassPublisher<TWrapperMethodHook>& p) {
  p.Method("Wrapper", &TWrapperMethodHook::Wrapper);
}

void PublishWrapperMethod(TSQLRestServer* aServer, const std::vector<RawUTF8>& aFolders,
                          std::string_view aSourcePath) {
  if (!aServer) return;
  auto hook = std::make_unique<TWrapperMethodHook>();
  // Without folders the templates are looked for beside the executable. Both paths must be set
  // before the hook is moved into the server below.
  hook->SearchPath = aFolders.empty() ? std::vector<RawUTF8>{ExecutableFolder()} : aFolders;
  hook->SourcePath = aSourcePath;
  // Ownership passes to the server; the returned pointer is used only to register the methods.
  TObject* owned = aServer->OwnObject(std::move(hook));
  aServer->ServiceMethodRegisterPublishedMethods("", owned);
  aServer->ServiceMethodByPassAuthentication("wrapper");
}

}  // namespace kav

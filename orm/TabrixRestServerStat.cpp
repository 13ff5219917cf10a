// The built-in method-based services of every REST server: "Stat",
// "TimeStamp" and "CacheFlush", and the administration commands.
#include <string>

#include "core/KavCase.h"
#include "core/KavDateTime.h"
#include "core/KavDocVariant.h"
#include "core/KavFormat.h"
#include "core/KavJSONSerializer.h"
#include "orm/TabrixRestInputs.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixRestSystemInfo.h"

namespace kav {

namespace {

constexpr std::string_view TextPlainHeader = "Content-Type: text/plain; charset=UTF-8";
constexpr std::string_view XmlHeader = "Content-Type: text/xml; charset=UTF-8";

// True for a name that can stand as an XML element name as it is: a letter
// or "_" first, then letters, digits, "_", "-" and "." (ASCII), and no
// reserved "xml" prefix.
bool IsSafeXmlName(std::string_view name) {
  // "Calculator.Add" passes, while "9lives" fails on its first character and "xmlData" on the
  // reserved prefix. The length limit bounds what a request can put in the two root tags.
  if (name.empty() || name.size() > 128) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  return !(name.size() >= 3 && SameIdentifier(name.substr(0, 3), "xml"));
}

// {"Root":"root","Tables":["AuthGroup",...]}: the model as administration
// shows it.
RawUTF8 ModelJSON(const ISQLRestServerModel& Model) {
  auto W = TTextWriter::CreateOwnedStream(512);
  W->AddShort("{\"Root\":\"");
  W->AddJSONEscape(Model.Root());
  W->AddShort("\",\"Tables\":[");
  // Each name is written with a comma after it, so the loop needs no special case for the first.
  // The last comma is dropped afterwards.
  for (int t = 0; t < Model.TablesCount(); ++t) {
    W->Add('"');
    W->AddJSONEscape(Model.TableName(t));
    W->Add('"', ',');
  }
  W->CancelLastComma();
  W->AddShort("]}");
  return W->Text();
}


// Writes one {"name":details} object with a comma after it. The caller must drop the last comma
// before closing its array.
void AddMonitorEntry(TTextWriter& W, std::string_view Name, const TKavMonitor& M) {
  W.Add('{');
  W.Add('"');
  W.AddJSONEscape(Name);
  W.Add('"', ':');
  M.ComputeDetailsTo(W);
  W.Add('}', ',');
}

// The members of the information object ("exe" ... "memfree"), each
// followed by ",".
void AddInfoMembers(TTextWriter& W, const TSQLRestServerMonitor& Stats) {
  // Quotes and escapes its value, while number below writes the digits bare. Both end with a
  // comma, which lets InfoEngineTo() append members in the same way.
  auto text = [&](std::string_view name, std::string_view value) {
    W.AddPropName(name);
    W.Add('"');
    W.AddJSONEscape(value);
    W.Add('"', ',');
  };
  auto number = [&](std::string_view name, uint64_t value) {
    W.AddPropName(name);
    W.AddQ(value);
    W.Add(',');
  };
  text("exe", ExeProgramName());
  text("version", ExeVersionText());
  text("started", Stats.StartDate());
  number("clients", Stats.ClientsCurrent());
  number("methods", Stats.ServiceMethod());
  number("interfaces", Stats.ServiceInterface());
  number("total", Stats.TaskCount());
  text("time", MicroSecText(Stats.TotalTimeMicroSec()));
  text("host", HostName());
  text("memused", ByteSizeText(ProcessMemoryUsed()));
  // PhysicalMemory() fills both by reference.
  uint64_t free = 0, total = 0;
  PhysicalMemory(free, total);
  text("memfree", ByteSizeText(free) + " / " + ByteSizeText(total));
}

// Content with its last character replaced by "|" (an empty content gets a
// quote first, so that the lists appended read as one JSON string).
RawUTF8 HelpPrefix(const RawUTF8& Content) {
  RawUTF8 r = Content.empty() ? RawUTF8("\"") : Content;
  r.back() = '|';
  return r;
}

}  // namespace

namespace restdetail {

// A parameter given at all: "name=value", or "name" alone ("Stat?withall").
bool HasURIParameter(TSQLRestServerURIContext& Ctxt, std::string_view Name) {
  // The scan below is for a name that stands without "=", as in "Stat?withall".
  if (Ctxt.GetInputExists(Name)) return true;
  if (!Ctxt.In.Parameters) return false;
  std::string_view p = Ctxt.In.Parameters;
  while (!p.empty()) {
    const size_t amp = p.find('&');
    std::string_view item = p.substr(0, amp);
    // Without "=" the find gives npos and the whole item is compared. "withall&withtables=1" is
    // thus tested as "withall", then "withtables".
    if (SameIdentifier(item.substr(0, item.find('=')), Name)) return true;
    if (amp == std::string_view::npos) break;
    p.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace restdetail

TTimeLog TSQLRestServer::ServerTimeStamp() const { return TimeLogNow(); }

void TSQLRestServer::Stat(TSQLRestServerURIContext& Ctxt) {
  auto W = TJSONSerializer::CreateOwnedStream(4096);
  RawUTF8 rootName = "Stats";
  const RawUTF8 findService = Ctxt.GetInputUTF8OrVoid("findservice");
  // With "findservice" the reply is the result of that search alone, and none of the statistics
  // are added.
  if (!findService.empty()) {
    fAssociatedServices.FindServiceAll(findService, *W);
    // The root element is named after the service only when that name is
    // a plain XML name: a name from the request never injects markup.
    if (IsSafeXmlName(findService)) rootName = findService;
  } else {
    fStats->ComputeDetailsTo(*W);
    // The details come as a complete object. Its closing brace is taken off so that more members
    // can follow, and is written again after the last one.
    W->CancelLastChar('}');
    if (fRecordCache) {
      W->AddShort(",\"cachedMemoryBytes\":");
      W->AddQ(fRecordCache->CachedMemory());
    }
    // "withall" turns on every optional section at once.
    const bool all = restdetail::HasURIParameter(Ctxt, "withall");
    if (all || restdetail::HasURIParameter(Ctxt, "withtables")) {
      W->AddShort(",\"tables\":[");
      for (int t = 0; t < fModel->TablesCount(); ++t) {
        W->Add('{');
        W->Add('"');
        W->AddJSONEscape(fModel->TableName(t));
        W->AddShort("\":[");
        static constexpr std::string_view kinds[2] = {"read", "write"};
        for (int k = 0; k < 2; ++k) {
          const TKavMonitorWithSize* m = fStats->Table(t, k == 1);
          // A table that has seen no traffic is still listed, with an empty array such as
          // {"People":[]}. Only a kind with at least one task gets an entry.
          if (m && m->TaskCount()) AddMonitorEntry(*W, kinds[k], *m);
        }
        W->CancelLastComma();
        W->AddShort("]},");
      }
      W->CancelLastComma();
      W->Add(']');
    }
    if (all || restdetail::HasURIParameter(Ctxt, "withmethods")) {
      W->AddShort(",\"methods\":[");
      for (const auto& method : fPublishedMethod) {
        // Stats is atomic and may be null. Loading it once into m makes the test and the use below
        // work on the same monitor.
        const TKavMonitorInputOutput* m = method->Stats.load(std::memory_order_acquire);
        if (m && m->TaskCount()) AddMonitorEntry(*W, method->Name, *m);
      }
      W->CancelLastComma();
      W->Add(']');
    }
    if (all || restdetail::HasURIParameter(Ctxt, "withinterfaces")) {
      W->AddShort(",\"interfaces\":[");
      // Without services the section is still written, as an empty array.
      if (fServices)
        fServices->ForEachMethodStats([&](std::string_view name, const TKavMonitorInputOutput& m) {
          AddMonitorEntry(*W, name, m);
        });
      W->CancelLastComma();
      W->Add(']');
    }
    // The object has no trailing comma at this point, so what StatSessionsTo() and StatEngineTo()
    // add must begin with one, as the sections above do.
    if (all || restdetail::HasURIParameter(Ctxt, "withsessions")) StatSessionsTo(*W, Ctxt);
    StatEngineTo(*W, Ctxt);
    W->Add('}');
  }
  RawUTF8 json = W->Text();
  // The format can be the name after the method in the URI, as in "Stat/xml". A "format" parameter
  // counts by being there, whatever its value, and is tested first, so it wins over that name.
  const std::string_view format = Ctxt.In.URIBlobFieldName;
  if (restdetail::HasURIParameter(Ctxt, "format") || SameIdentifier(format, "json")) {
    auto H = TTextWriter::CreateOwnedStream(json.size() * 2 + 64);
    H->AddJSONReformat(json, jsonHumanReadable);
    Ctxt.Returns(H->Text());
  } else if (SameIdentifier(format, "xml")) {
    auto X = TTextWriter::CreateOwnedStream(json.size() * 2 + 64);
    // XML needs a single root element, so both root tags are written by hand around the converted
    // members.
    X->AddShort("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<");
    X->AddString(rootName);
    X->Add('>');
    X->AddJSONToXML(json);
    X->Add('<', '/');
    X->AddString(rootName);
    X->Add('>');
    Ctxt.Returns(X->Text(), 200, XmlHeader);
  } else {
    Ctxt.Returns(std::move(json));
  }
}

void TSQLRestServer::TimeStamp(TSQLRestServerURIContext& Ctxt) {
  if (SameIdentifier(Ctxt.In.URIBlobFieldName, "info")) {
    auto W = TTextWriter::CreateOwnedStream(1024);
    W->Add('{');
    AddInfoMembers(*W, *fStats);
    // Members added here must end with a comma, unlike those of StatEngineTo(). The next call
    // drops the last one.
    InfoEngineTo(*W);
    W->CancelLastComma();
    W->Add('}');
    auto H = TTextWriter::CreateOwnedStream(2048);
    H->AddJSONReformat(W->Text(), jsonHumanReadable);
    Ctxt.Returns(H->Text());
    return;
  }
  // Without "info" the reply is the bare number as plain text, not JSON.
  Ctxt.Returns(std::to_string(ServerTimeStamp().Value), 200, TextPlainHeader);
}

void TSQLRestServer::CacheFlush(TSQLRestServerURIContext& Ctxt) {
  switch (Ctxt.Method) {
    case mGET:
      // With no table the whole cache is flushed. A table with a positive ID isn't flushed: that
      // row is passed to CacheID() instead.
      if (fRecordCache) {
        if (Ctxt.Table.Index < 0)
          fRecordCache->Flush();
        else if (int64_t(Ctxt.Table.ID) <= 0)
          // "Table/CacheFlush" decodes with no usable ID (-1): it flushes the
          // table, as "Table/0/CacheFlush" does, rather than answering 200
          // having done nothing.
          fRecordCache->FlushTable(Ctxt.Table.Index);
        else
          fRecordCache->CacheID(Ctxt.Table.Index, Ctxt.Table.ID);
      }
      // A GET succeeds even when the server has no record cache.
      Ctxt.Success();
      break;
    case mPOST:
      // A POST acts only for this one name and only when there are services. Otherwise nothing is
      // answered here.
      if (SameIdentifier(Ctxt.In.URIBlobFieldName, "_callback_") && fServices)
        fServices->ReleaseCallbacks(Ctxt);
      break;
    default:
      break;
  }
}

RawUTF8 TSQLRestServer::FullStatsAsJson() {
  TSQLRestURIParams call;
  call.Init(RawUTF8(fModel->Root()) + "/Stat?withall=1", "GET", "", "");
  // The call is made inside the process, so it carries full access rights rather than those of a
  // session.
  call.RestAccessRights = &FULL_ACCESS_RIGHTS;
  TSQLRestRoutingREST ctxt(*this, call);
  static const char params[] = "withall=1";
  // Stat() is called directly and not through URI(), so the parameters are set by hand for
  // HasURIParameter() to find "withall".
  ctxt.In.Parameters = params;
  Stat(ctxt);
  // ctxt was built on call, so the reply that Stat() returns is found in its OutBody.
  return call.OutBody;
}

Variant TSQLRestServer::FullStatsAsDocVariant() { return TDocVariant::NewJSON(FullStatsAsJson()); }

// Adds nothing here. Members written at this point go inside the still open object of Stat().
void TSQLRestServer::StatEngineTo(TTextWriter&, TSQLRestServerURIContext&) {}

void TSQLRestServer::InfoEngineTo(TTextWriter&) {}

void TSQLRestServer::AdministrationExecute(std::string_view DatabaseName, std::string_view SQL,
                                           RawUTF8& Content, RawUTF8* Header) {
  (void)DatabaseName;
  (void)Header;
  while (!SQL.empty() && uint8_t(SQL.front()) <= ' ') SQL.remove_prefix(1);
  while (!SQL.empty() && uint8_t(SQL.back()) <= ' ') SQL.remove_suffix(1);
  // A blank statement leaves Content as the caller passed it.
  if (SQL.empty()) return;
  if (SQL[0] != '#') {
    // A SELECT answers its rows as JSON (from the storage of the table it
    // names, when that table has one); any other statement runs on the main
    // engine and answers nothing.
    if (StartsWithUpper(SQL, "SELECT")) {
      Content = EngineSelect(SQL, false);
    } else {
      EngineExec(SQL);
      Content.clear();
    }
    return;
  }
  // Each command is recognised by the text after "#" starting with it.
  const std::string_view command = SQL.substr(1);
  // The text after the first blank, for commands that take one: "#get Stat/json" leaves
  // "Stat/json" here.
  std::string_view rest;
  if (size_t space = command.find(' '); space != std::string_view::npos) {
    rest = command.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  // Only the start is compared, so the order of the tests matters: "STATS(" must come before
  // "STATS", which would match it too.
  auto is = [&](std::string_view word) { return StartsWithUpper(command, word); };
  // Runs the request through URI() with full access rights and an empty body. Only the body of the
  // reply is kept, so its status is lost to the caller.
  auto inProcessCall = [&](std::string_view verb, std::string_view url) {
    TSQLRestURIParams call;
    call.Init(RawUTF8(fModel->Root()) + "/" + RawUTF8(url), verb, "", "");
    call.RestAccessRights = &FULL_ACCESS_RIGHTS;
    URI(call);
    Content = std::move(call.OutBody);
  };
  if (is("STATS(") && SQL.size() > 7) {
    // "#stats(Name)": a method-based service, else "Interface.Method".
    const std::string_view name = SQL.substr(7, SQL.size() - 8);
    const int i = PublishedMethodIndex(name);
    const TKavMonitorInputOutput* m =
        i >= 0 ? fPublishedMethod[i]->Stats.load(std::memory_order_acquire) : nullptr;
    // A published method has priority. Interfaces are searched only when no such method exists and
    // the name can be split at its first dot.
    if (i < 0 && fServices) {
      const size_t dot = name.find('.');
      if (dot != std::string_view::npos)
        m = fServices->MethodStats(name.substr(0, dot), name.substr(dot + 1));
    }
    // An unknown name, or a method without statistics so far, leaves Content unchanged.
    if (m) Content = m->ComputeDetailsJSON();
  } else if (is("INTERFACES")) {
    Content = fServices ? fServices->InterfaceNamesJSON() : RawUTF8("[]");
  } else if (is("STATS")) {
    Content = FullStatsAsJson();
  } else if (is("SERVICES")) {
    Content = fServices ? fServices->ContractsJSON() : RawUTF8("[]");
  } else if (is("SESSIONS")) {
    Content = AdministrationSessionsJSON();
  } else if (is("GET") || is("POST")) {
    inProcessCall(is("GET") ? "GET" : "POST", rest);
  } else if (is("WRAPPER")) {
    inProcessCall("GET", "wrapper/context");
  } else if (is("HELP")) {
    Content = HelpPrefix(Content) +
              "#interfaces|#wrapper|#info|#stats|#stats(method)|#stats(interface.method)|"
              "#services|#sessions|#get url|#post url|#time|#model|#rest\"";
  } else if (is("INFO")) {
    auto W = TTextWriter::CreateOwnedStream(1024);
    std::string_view json = Content;
    while (!json.empty() && uint8_t(json.back()) <= ' ') json.remove_suffix(1);
    // Content that already holds an object is extended rather than replaced: {"a":1} becomes
    // {"a":1,"exe":...}. Anything else gives way to a new object.
    if (json.size() >= 2 && json.front() == '{' && json.back() == '}') {
      W->AddString(json.substr(0, json.size() - 1));
      // The search starts after the opening brace. If the first character that isn't blank is the
      // closing brace, the object was empty and a comma would break the JSON.
      if (json.find_first_not_of(" \t\r\n", 1) != json.size() - 1) W->Add(',');
    } else {
      W->Add('{');
    }
    AddInfoMembers(*W, *fStats);
    InfoEngineTo(*W);
    W->CancelLastComma();
    W->Add('}');
    // Content is assigned last because json is a view into it until then.
    Content = W->Text();
  } else if (is("MODEL")) {
    Content = ModelJSON(*fModel);
  } else if (is("TIME")) {
    // The same number that the "TimeStamp" service answers.
    Content = std::to_string(ServerTimeStamp().Value);
  } else if (is("REST")) {
    auto W = TJSONSerializer::CreateOwnedStream(1024);
    // Properties that still have their default value are left out of the description of the
    // server.
    W->WriteObject(this, woDontStoreDefault);
    Content = W->Text();
  }
}

}  // namespace kav

// The wrapper endpoint: root/wrapper on a REST server lists the Mustache
// templates of a template folder, renders one against the server's wrapper
// context as a file to download, as text, or shows the template itself, and
// serves the context as JSON. It answers without a session.
//
// Template names taken from the URL never name a path: the file is picked
// from the template folder's own listing (compared ignoring case), so a
// request can only reach a "*.mustache" file of that folder.
//
// The hook's settings are only read once it is published; requests may run
// on many threads at once (the cache of the last text of each template file
// has its own lock).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/KavObject.h"
#include "core/KavRtti.h"
#include "core/KavTypes.h"

namespace kav {

class TSQLRestServer;
class TSQLRestServerURIContext;

// Remembers the last text read from each template file, so that the template
// cache drops the parse of a text that was edited away.
class TWrapperTemplateTexts {
 public:
  void Seen(const std::string& path, const RawUTF8& text);

 private:
  std::mutex fLock;
  std::unordered_map<std::string, RawUTF8> fLast;
};

// The published object: its method "Wrapper" is the endpoint.
class TWrapperMethodHook : public TObject {
  KAV_CLASS(TWrapperMethodHook, TObject, "TabrixWrappers")
 public:
  // Template folders, searched in order; relative ones from the current folder.
  std::vector<RawUTF8> SearchPath;
  // Source folders for descriptions, ";"-separated (may be empty).
  RawUTF8 SourcePath;

  void Wrapper(TSQLRestServerURIContext& Ctxt);
  static void Publish(TClassPublisher<TWrapperMethodHook>& p);

 private:
  TWrapperTemplateTexts fTexts;
};

// Publishes the endpoint on aServer (nothing when none): the server owns the
// hook; no folder means the executable's folder. "wrapper" answers without a
// session.
void PublishWrapperMethod(TSQLRestServer* aServer, const std::vector<RawUTF8>& aFolders,
                          std::string_view aSourcePath);

// Answers one request of the endpoint (GET only: other verbs are left
// unanswered).
void ServeWrapperRequest(TSQLRestServerURIContext& Ctxt, const std::vector<RawUTF8>& SearchPath,
                         std::string_view SourcePath, TWrapperTemplateTexts* Texts = nullptr);

// The "*.mustache" regular files of a folder (names compared ignoring case),
// sorted by name; empty when the folder is missing.
std::vector<std::string> ListTemplateFiles(const std::string& folder);

// The executable's folder, with a trailing "/".
RawUTF8 ExecutableFolder();

}  // namespace kav

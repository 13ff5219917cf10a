// The SQLite server's part of the statistics, the information and the
// administration commands: the cached statements' timings, the database
// file and its size, "#version", "#help", "#db" and "#backup".
//
// "#db" and "#backup" take a file name from the administrator: only a plain
// name inside the database's folder is accepted (no folder, no "..", no
// leading dot), the live database is sent as a snapshot taken through the
// backup API (reading its file in-process would drop SQLite's locks), and a
// backup never deletes or replaces an existing file.
#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/KavCase.h"
#include "core/KavDateTime.h"
#include "core/KavFormat.h"
#include "core/KavJSONSerializer.h"
#include "core/KavStream.h"
#include "core/KavTextWriter.h"
#include "orm/TabrixMonitorText.h"
#include "orm/TabrixRestText.h"
#include "storage/TabrixSQLite3Server.h"

namespace kav {

namespace {

// Files sent back by "#db name" are below this size.
constexpr uint64_t AdminFileMaxSize = uint64_t(256) << 20;
// Background backup steps.
constexpr int BackupStepPages = 4096;
constexpr int BackupStepSleepMS = 1;

// The folder of a file name, "." when it has none.
std::string FolderOf(const RawUTF8& FileName) {
  const size_t slash = FileName.rfind('/');
  if (slash == RawUTF8::npos) return ".";
  return slash == 0 ? "/" : FileName.substr(0, slash);
}

// A plain file name: no folder, no drive, not hidden, no "..".
bool IsPlainFileName(std::string_view Name) {
  if (Name.empty() || Name.size() > NAME_MAX || Name.front() == '.' || Name.front() == ' ')
    return false;
  for (char c : Name)
    if (c == '/' || c == '\\' || c == ':' || uint8_t(c) < ' ') return false;
  return Name.find("..") == std::string_view::npos;
}

// Folder/Name when it resolves to a regular file directly inside Folder
// (a link pointing elsewhere is refused); empty otherwise.
std::string FileInFolder(const std::string& Folder, std::string_view Name) {
  if (!IsPlainFileName(Name)) return {};
  const std::string path = Folder + "/" + std::string(Name);
  char real[PATH_MAX], folder[PATH_MAX];
  if (!realpath(path.c_str(), real) || !realpath(Folder.c_str(), folder)) return {};
  const std::string r(real), f(folder);
  const size_t slash = r.rfind('/');
  if (slash == std::string::npos || r.substr(0, slash == 0 ? 1 : slash) != f) return {};
  return r;
}

struct TFoundFile {
  RawUTF8 Name;
  int Attr;
  int64_t Size;
  TTimeLogBits Time;
};

// The regular, not hidden files of Folder matching each mask in turn (any
// case), sorted by name within each mask, as TFindFiles records: Attr 0x20
// (archive) for a file, with 0x01 (read-only) when it is not writable.
RawUTF8 FindFilesJSON(const std::string& Folder, std::initializer_list<const char*> Masks) {
  std::vector<TFoundFile> all;
  std::vector<RawUTF8> seen;
  for (const char* mask : Masks) {
    std::vector<TFoundFile> found;
    if (DIR* d = opendir(Folder.c_str())) {
      while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' || fnmatch(mask, name, FNM_CASEFOLD) != 0) continue;
        const std::string path = Folder + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        TFoundFile f{name, 0x20, int64_t(st.st_size), {}};
        if (access(path.c_str(), W_OK) != 0) f.Attr |= 0x01;
        struct tm t;
        const time_t mtime = st.st_mtime;
        localtime_r(&mtime, &t);
        f.Time.From(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        found.push_back(std::move(f));
      }
      closedir(d);
    }
    std::sort(found.begin(), found.end(),
              [](const TFoundFile& a, const TFoundFile& b) { return a.Name < b.Name; });
    for (TFoundFile& f : found) {
      seen.push_back(f.Name);
      all.push_back(std::move(f));
    }
  }
  auto W = TTextWriter::CreateOwnedStream(256 + all.size() * 96);
  W->Add('[');
  for (const TFoundFile& f : all) {
    W->AddShort("{\"Name\":\"");
    W->AddJSONEscape(f.Name);
    W->AddShort("\",\"Attr\":");
    W->Add(int64_t(f.Attr));
    W->AddShort(",\"Size\":");
    W->Add(f.Size);
    W->AddShort(",\"TimeStamp\":\"");
    W->AddString(f.Time.Text(true, 'T'));
    W->AddShort("\"},");
  }
  W->CancelLastComma();
  W->Add(']');
  return W->Text();
}

// The file name with its extension (after the last dot) replaced.
RawUTF8 ChangeExtension(const RawUTF8& Name, std::string_view Extension) {
  const size_t dot = Name.rfind('.');
  return (dot == RawUTF8::npos ? Name : Name.substr(0, dot)) + RawUTF8(Extension);
}

}  // namespace

void TSQLRestServerDB::StatEngineTo(TTextWriter& W, TSQLRestServerURIContext& Ctxt) {
  if (!restdetail::HasURIParameter(Ctxt, "withall") &&
      !restdetail::HasURIParameter(Ctxt, "withsqlite3"))
    return;
  W.AddShort(",\"sqlite3\":[");
  {
    TSQLDatabaseLock lock(*fDB);
    for (const TSQLStatementCache* c : fStatementCache.SortCacheByTotalTime()) {
      // The member is named by the SQL text: escaped like any JSON string.
      W.Add('{', '"');
      W.AddJSONEscape(c->StatementSQL);
      W.Add('"', ':');
      if (c->Timer)
        W.AddString(c->Timer->ComputeDetailsJSON());
      else
        W.AddShort("null");
      W.Add('}', ',');
    }
  }
  W.CancelLastComma();
  W.Add(']');
}

void TSQLRestServerDB::InfoEngineTo(TTextWriter& W) {
  const RawUTF8& file = fDB->FileName();
  struct stat st;
  const uint64_t size = file != ":memory:" && stat(file.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  W.AddPropName("db");
  W.Add('"');
  W.AddJSONEscape(fDB->FileNameWithoutPath() + " " + ByteSizeText(size));
  W.Add('"', ',');
}

void TSQLRestServerDB::AdministrationExecute(std::string_view DatabaseName, std::string_view SQL,
                                             RawUTF8& Content, RawUTF8* Header) {
  TSQLRestServer::AdministrationExecute(DatabaseName, SQL, Content, Header);
  while (!SQL.empty() && uint8_t(SQL.front()) <= ' ') SQL.remove_prefix(1);
  while (!SQL.empty() && uint8_t(SQL.back()) <= ' ') SQL.remove_suffix(1);
  if (SQL.size() < 2 || SQL[0] != '#') return;
  const std::string_view command = SQL.substr(1);
  std::string_view parameter;
  const size_t space = command.find(' ');
  if (space != std::string_view::npos) parameter = command.substr(space + 1);
  const std::string folder = FolderOf(fDB->FileName());
  const bool inMemory = fDB->FileName() == ":memory:";
  if (StartsWithUpper(command, "VERSION")) {
    RawUTF8 member = ",\"sqlite3\":" + restdetail::JSONQuoted(sqlite3_libversion()) + "}";
    std::string_view trimmed = Content;
    while (!trimmed.empty() && uint8_t(trimmed.back()) <= ' ') trimmed.remove_suffix(1);
    if (trimmed.size() >= 2 && trimmed.back() == '}') {
      Content.resize(trimmed.size() - 1);
      if (trimmed.find_first_not_of(" \t\r\n", 1) == trimmed.size() - 1) member.erase(0, 1);
      Content += member;
    } else {
      Content = "{" + member.substr(1);
    }
  } else if (StartsWithUpper(command, "HELP")) {
    if (Content.empty()) Content = "\"";
    Content.back() = '|';
    Content += "#db [*/filename]|#backup [filename]\"";
  } else if (StartsWithUpper(command, "DB")) {
    if (parameter.empty()) {
      auto W = TJSONSerializer::CreateOwnedStream(1024);
      W->WriteObject(fDB, woFullExpand);
      RawUTF8 json = W->Text();
      std::vector<const TSQLRest*> statics;
      for (int t = 0; t < Model().TablesCount(); ++t)
        if (const TSQLRest* s = GetStaticStorage(t)) statics.push_back(s);
      if (!statics.empty() && !json.empty() && json.back() == '}') {
        json.pop_back();
        json += ",\"StaticTables\":[";
        for (const TSQLRest* s : statics) {
          auto S = TJSONSerializer::CreateOwnedStream(1024);
          S->WriteObject(s, woFullExpand);
          json += S->Text();
          json += ',';
        }
        json.back() = ']';
        json += '}';
      }
      Content = std::move(json);
      return;
    }
    if (parameter != "*" && !inMemory) {
      const std::string path = FileInFolder(folder, parameter);
      struct stat st;
      if (!path.empty() && stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
          uint64_t(st.st_size) < AdminFileMaxSize) {
        RawByteString bytes;
        char live[PATH_MAX];
        if (realpath(fDB->FileName().c_str(), live) && path == live) {
          // The live database: a consistent copy through the backup API,
          // in a folder of its own removed right after.
          char tmp[] = "/tmp/tabrix-db-XXXXXX";
          if (mkdtemp(tmp)) {
            const std::string copy = std::string(tmp) + "/snapshot.db3";
            if (fDB->Backup(copy)) bytes = StringFromFile(copy);
            std::error_code ec;
            std::filesystem::remove_all(tmp, ec);
          }
        } else {
          bytes = StringFromFile(path);
        }
        if (!bytes.empty()) {
          Content = std::move(bytes);
          if (Header)
            *Header = "Content-Type: application/octet-stream\r\nFileName: " + RawUTF8(parameter);
          return;
        }
      }
    }
    Content = inMemory ? RawUTF8("[]") : FindFilesJSON(folder, {"*.db", "*.db3", "*.dbkavlz"});
  } else if (StartsWithUpper(command, "BACKUP")) {
    if (inMemory) {
      Content = "\"Backup failed to start\"";
      return;
    }
    RawUTF8 name(parameter);
    if (name.empty()) {
      TTimeLogBits now;
      now.Value = TimeLogNow();
      name = now.Text(false, ' ') + " " + ChangeExtension(fDB->FileNameWithoutPath(), ".dbkavlz");
    } else if (name == " " || name.find("..") != RawUTF8::npos) {
      return;
    }
    // A plain name inside the database's folder, never an existing file.
    RawUTF8 dest;
    struct stat st;
    if (IsPlainFileName(name)) {
      dest = folder + "/" + name;
      if (lstat(dest.c_str(), &st) == 0) dest.clear();
    }
    if (!dest.empty() &&
        fDB->BackupBackground(dest, BackupStepPages, BackupStepSleepMS, nullptr, true))
      Content = "{\"started\":" + restdetail::JSONQuoted(name) + "}";
    else
      Content = "\"Backup failed to start\"";
  }
}

}  // namespace kav

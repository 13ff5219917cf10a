/*
 * Converts access rights to and from their stored text, builds the default groups and users, and
 * hashes passwords. DefaultAuthRows ties these together: it creates the groups with their rights,
 * then adds users only if the environment supplies a well-formed hash. That hash is what
 * TabrixPasswdMain prints, using the unsalted form of ComputeHashedPassword. Table indexes are
 * 0-based in the sets but 1-based in the text, which frees 0 to close a list, so writer and reader
 * must change together.
 */
#include "orm/TabrixAuthUser.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/KavCase.h"
#include "core/KavCrypto.h"

namespace kav {

namespace {

// Tables {0, 1, 2, 4} give "1-3,5,0": the run 0..2 spans three tables and is shortened, while a
// run of two is written as separate numbers. An empty set gives just "0".
void AppendTableSet(RawUTF8& s, const TSQLTableSet& set) {
  int i = 0;
  while (i < 256) {
    if (!set.Contains(i)) {
      ++i;
      continue;
    }
    int last = i;
    while (last + 1 < 256 && set.Contains(last + 1)) ++last;
    if (last - i >= 2) {
      s += std::to_string(i + 1) + "-" + std::to_string(last + 1) + ",";
    } else {
      for (int n = i; n <= last; ++n) s += std::to_string(n + 1) + ",";
    }
    i = last + 1;
  }
  s += '0';
}

// Reads a decimal number at p; -1 when there is none (or it is too long).
int ReadNumber(std::string_view t, size_t& p) {
  int v = 0, digits = 0;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
    // A fifth digit pins the value at 100000, so a long run of digits cannot overflow the int, yet
    // all of it is still consumed.
    if (++digits > 4) v = 100000;  // out of range whatever follows
    if (v < 100000) v = v * 10 + (t[p] - '0');
    ++p;
  }
  return digits ? v : -1;
}

void ReadTableSet(std::string_view t, size_t& p, TSQLTableSet& set) {
  for (;;) {
    const int first = ReadNumber(t, p);
    if (first < 1 || first > 256) break;
    int last = first;
    if (p < t.size() && t[p] == '-') {
      ++p;
      last = ReadNumber(t, p);
      // A missing upper bound reads as -1 and so fails the first test too; nothing of a bad range
      // is included, but numbers read before it stay.
      if (last < first || last > 256) break;
    }
    for (int n = first; n <= last; ++n) set.Include(n - 1);
    if (p >= t.size() || t[p] != ',') return;
    ++p;
  }
  // Skip to the next part.
  while (p < t.size() && t[p] != ',') ++p;
  if (p < t.size()) ++p;
}

}  // namespace

RawUTF8 AccessRightsText(const TSQLAccessRights& Rights) {
  RawUTF8 s = std::to_string(Rights.AllowRemoteExecute.Bits);
  for (const TSQLTableSet* set : {&Rights.GET, &Rights.POST, &Rights.PUT, &Rights.DELETE}) {
    s += ',';
    AppendTableSet(s, *set);
  }
  return s;
}

TSQLAccessRights AccessRightsFromText(std::string_view Text) {
  TSQLAccessRights r;
  size_t p = 0;
  const int remote = ReadNumber(Text, p);
  // The remote-execution part must fit in one byte; otherwise no table list is read either.
  if (remote < 0 || remote > 255) return r;
  r.AllowRemoteExecute.Bits = uint8_t(remote);
  if (p >= Text.size() || Text[p] != ',') return r;
  ++p;
  // The order GET, POST, PUT, DELETE is part of the text format and must match AccessRightsText.
  for (TSQLTableSet* set : {&r.GET, &r.POST, &r.PUT, &r.DELETE}) {
    if (p >= Text.size()) break;
    ReadTableSet(Text, p, *set);
  }
  return r;
}

TSQLAccessRights DefaultGroupRights(std::string_view Ident, int GroupTableIndex,
                                    int UserTableIndex) {
  TSQLAccessRights r;
  auto all = [](TSQLTableSet& s) { s.IncludeAll(); };
  // Grants every table except the group and user tables, so that a group given this set cannot
  // reach accounts or rights through that operation.
  auto but = [&](TSQLTableSet& s) {
    s.IncludeAll();
    s.Exclude(GroupTableIndex);
    s.Exclude(UserTableIndex);
  };
  if (Ident == "Admin") {
    r.AllowRemoteExecute = {reSQL, reService, reUrlEncodedSQL, reUrlEncodedDelete,
                            reSQLSelectWithoutTable};
    all(r.GET), all(r.POST), all(r.PUT), all(r.DELETE);
  } else if (Ident == "Supervisor") {
    // Unlike "Admin", this group lacks reSQL; it may read the group and user tables but not write
    // them.
    r.AllowRemoteExecute = {reService, reUrlEncodedSQL, reUrlEncodedDelete,
                            reSQLSelectWithoutTable};
    all(r.GET), but(r.POST), but(r.PUT), but(r.DELETE);
  } else if (Ident == "User") {
    r.AllowRemoteExecute = {reService, reUrlEncodedSQL, reUrlEncodedDelete};
    but(r.GET), but(r.POST), but(r.PUT), but(r.DELETE);
  } else if (Ident == "Guest") {
    but(r.GET);
  }
  return r;
}

int32_t DefaultGroupSessionTimeout(std::string_view Ident) { return Ident == "Admin" ? 10 : 60; }

const std::vector<RawUTF8>& DefaultGroupNames() {
  static const std::vector<RawUTF8> names = {"Admin", "Supervisor", "User", "Guest"};
  return names;
}

const std::vector<RawUTF8>& DefaultUserNames() {
  static const std::vector<RawUTF8> names = {"Admin", "Supervisor", "User"};
  return names;
}

void DefaultAuthRows(int GroupTableIndex, int UserTableIndex, std::vector<TAuthGroupData>& Groups,
                     std::vector<TAuthUserData>& Users, RawUTF8& Warning) {
  // Emptying the lists first makes size() + 1 number the rows from 1.
  Groups.clear();
  Users.clear();
  Warning.clear();
  for (const RawUTF8& ident : DefaultGroupNames()) {
    TAuthGroupData g;
    g.ID = TID(int64_t(Groups.size() + 1));
    g.Ident = ident;
    g.SessionTimeout = DefaultGroupSessionTimeout(ident);
    g.AccessRights = DefaultGroupRights(ident, GroupTableIndex, UserTableIndex);
    Groups.push_back(std::move(g));
  }
  const RawUTF8 hash = InitialPasswordHash();
  if (hash.empty()) {
    // No account may become usable without a password.
    Warning = InitialPasswordHashHelp();
    // The groups built above are still returned, so a caller can receive groups and a warning
    // together.
    return;
  }
  for (const RawUTF8& name : DefaultUserNames()) {
    TAuthUserData u;
    u.ID = TID(int64_t(Users.size() + 1));
    u.LogonName = name;
    u.DisplayName = name;
    u.PasswordHashHexa = hash;
    // Links by name instead of assuming equal IDs, so reordering either name list keeps each user
    // in its own group. "Guest" has no user.
    for (const TAuthGroupData& g : Groups)
      if (g.Ident == name) u.GroupRights = g.ID;
    Users.push_back(std::move(u));
  }
}

RawUTF8 ComputeHashedPassword(std::string_view Plain, std::string_view Salt, uint32_t Rounds) {
  // Rounds counts only in this branch; without a salt it is ignored.
  if (!Salt.empty()) {
    const TSha256Digest d = Pbkdf2HmacSha256(Plain, Salt, Rounds);
    return LowerHex(d.data(), d.size());
  }
  std::string salted = "vurk";
  salted += Plain;
  RawUTF8 hash = Sha256Hex(salted);
  // The joined text contains the password, so it is erased as soon as the hash exists.
  SecureErase(salted);
  return hash;
}

bool IsValidPasswordHash(std::string_view Hash) {
  if (Hash.size() != 64) return false;
  for (char c : Hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

RawUTF8 InitialPasswordHash() {
  // The string copy supplies the terminating zero that getenv needs and a string_view does not
  // promise. The result is null when the variable is unset, hence the test of v before validation.
  const char* v = std::getenv(std::string(InitialPasswordHashVariable).c_str());
  return v && IsValidPasswordHash(v) ? RawUTF8(v) : RawUTF8();
}

RawUTF8 InitialPasswordHashHelp() {
  return RawUTF8("The default users are not created: set ") + RawUTF8(InitialPasswordHashVariable) +
         " to the 64 lower-case hex digits of their initial password hash, as printed by "
         "\"tabrix-passwd\" (for instance: export " +
         RawUTF8(InitialPasswordHashVariable) + "=$(tabrix-passwd < password.txt)).";
}

int TabrixPasswdMain(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    // Messages go to stderr and only the hash to stdout, so a shell substitution captures nothing
    // else. The exit code is 2 for wrong usage and 1 for a missing or empty password.
    std::fprintf(stderr,
                 "usage: tabrix-passwd < file\n"
                 "Reads one password from standard input and prints its hash, the value of %s.\n",
                 std::string(InitialPasswordHashVariable).c_str());
    return 2;
  }
  std::string password;
  // A last line without a line feed still counts as a password; only input with no characters at
  // all fails here.
  if (!std::getline(std::cin, password) && password.empty()) {
    std::fprintf(stderr, "tabrix-passwd: no password on standard input\n");
    return 1;
  }
  // getline drops the line feed but keeps the carriage return of a CRLF file, which would
  // otherwise change the hash. The emptiness test must follow, since a blank CRLF line becomes
  // empty only now.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fprintf(stderr, "tabrix-passwd: the password is empty\n");
    return 1;
  }
  const RawUTF8 hash = ComputeHashedPassword(password);
  SecureErase(password);
  std::printf("%s\n", hash.c_str());
  return 0;
}

}  // namespace kav

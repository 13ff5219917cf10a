// The sessions state file: the sessions of a server written at shut-down and
// read back at start, so that signed-in clients keep their sessions.
//
// Layout, before compression: the server's internal state, the field lists
// of the user and group rows, the session count, then per session a version
// byte, the session ID, the user's ID and fields, the group's ID and fields,
// the session key and the login headers; last a 32-bit end marker combined
// with the CRC-32 of all that precedes it. The
// whole is compressed with KavLZ, scrambled with a fixed 32-bit key and
// replaced atomically, readable by the owner only. No password hash and no
// credential header is in it; on reading, users and groups are read again
// from their tables, so the file never grants rights of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "compress/KavLZBlock.h"
#include "core/KavAtomicFile.h"
#include "core/KavException.h"
#include "core/KavFileBuffer.h"
#include "core/KavFormat.h"
#include "core/KavStream.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixSession.h"

namespace kav {

uint32_t SessionCrc32(uint32_t Previous, std::string_view Data);

namespace {

constexpr std::string_view StateFileHeader =
    "AuthUser(ID,LogonName,DisplayName,GroupRights,Data)"
    "AuthGroup(ID,Ident,SessionTimeout,AccessRights)";
constexpr uint32_t StateFileEndMarker = 0x5E55A7ED;
constexpr uint32_t StateFileScrambleKey = 0x7AB81C35;
// A state file is small: anything larger is refused before it is decoded.
constexpr size_t MaxStateFileBytes = 256u << 20;

// A reversible keyed transformation: bytes combined with a xorshift stream.
void Scramble(RawByteString& data) {
  uint32_t x = StateFileScrambleKey;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(uint8_t(c) ^ uint8_t(x));
  }
}

}  // namespace

void TSQLRestServerSessions::SaveToFile(const std::string& FileName, uint32_t InternalState) {
  TRawByteStringStream raw;
  {
    TFileBufferWriter W(raw);
    W.WriteVarUInt32(InternalState);
    W.Write(StateFileHeader);
    W.WriteVarUInt32(uint32_t(fSessions.size()));
    for (const auto& s : fSessions) {
      W.Write1(1);
      W.WriteVarUInt32(s->fIDCardinal);
      W.WriteVarUInt64(uint64_t(int64_t(s->fUser.ID)));
      W.Write(s->fUser.LogonName);
      W.Write(s->fUser.DisplayName);
      W.WriteVarUInt64(uint64_t(int64_t(s->fUser.GroupRights)));
      W.Write(std::string_view(s->fUser.Data));
      W.WriteVarUInt64(uint64_t(int64_t(s->fGroup.ID)));
      W.Write(s->fGroup.Ident);
      W.WriteVarInt32(s->fGroup.SessionTimeout);
      W.Write(s->fPrivateKey);
      W.Write(s->fSentHeaders);
    }
    W.Flush();
  }
  RawByteString& plain = raw.DataString();
  // The end marker also checks the content: a damaged file never loads.
  const uint32_t marker = StateContentMarker(plain);
  plain.append(reinterpret_cast<const char*>(&marker), 4);
  RawByteString packed(KavLZCompressBound(plain.size()), '\0');
  packed.resize(KavLZCompress(plain.data(), plain.size(), packed.data()));
  Scramble(packed);
  TAtomicFileWriter out(FileName);
  // Owner only, before any byte is written.
  if (::chmod(out.TemporaryName().c_str(), S_IRUSR | S_IWUSR) != 0)
    throw EKavException(FormatUTF8("%.SessionsSaveToFile(\"%\"): cannot restrict the file",
                                   {fServer.ClassName(), FileName}));
  out.WriteBuffer(packed.data(), packed.size());
  out.Commit();
}

void TSQLRestServerSessions::LoadFromFile(const std::string& FileName, bool DeleteAfterRead,
                                          uint32_t& InternalState) {
  auto refuse = [&] {
    return EKavException(
        FormatUTF8("%.SessionsLoadFromFile(\"%\")", {fServer.ClassName(), FileName}));
  };
  RawByteString packed = StringFromFile(FileName);
  if (packed.empty() || packed.size() > MaxStateFileBytes) throw refuse();
  Scramble(packed);
  const int64_t length = KavLZDecodedLength(packed.data(), packed.size());
  if (!KavLZDecodedLengthPlausible(length, packed.size(), MaxStateFileBytes)) throw refuse();
  RawByteString plain(size_t(length), '\0');
  if (KavLZDecompress(packed.data(), packed.size(), plain.data(), plain.size()) != length)
    throw refuse();
  try {
    LoadFromContent(plain, InternalState);
  } catch (const EKavException&) {
    throw refuse();
  }
  if (DeleteAfterRead) ::unlink(FileName.c_str());
}

uint32_t TSQLRestServerSessions::StateContentMarker(std::string_view Content) {
  return StateFileEndMarker ^ SessionCrc32(0, Content);
}

void TSQLRestServerSessions::LoadFromContent(std::string_view plain, uint32_t& InternalState) {
  auto refuse = [] { return EKavException("invalid sessions state"); };
  std::vector<std::unique_ptr<TAuthSession>> loaded;
  uint32_t state = 0;
  {
    TFileBufferReader R;
    if (plain.size() < 4) throw refuse();
    R.OpenFrom(plain.data(), plain.size());
    state = R.ReadVarUInt32();
    if (R.ReadRawUTF8() != StateFileHeader) throw refuse();
    const uint32_t count = R.ReadVarUInt32();
    if (count > plain.size()) throw refuse();  // each session takes bytes
    for (uint32_t i = 0; i < count; ++i) {
      if (R.ReadByte() != 1) throw refuse();
      auto s = std::make_unique<TAuthSession>();
      s->fIDCardinal = R.ReadVarUInt32();
      TAuthUserData user;
      user.ID = TID(int64_t(R.ReadVarUInt64()));
      user.LogonName = R.ReadRawUTF8();
      user.DisplayName = R.ReadRawUTF8();
      user.GroupRights = TID(int64_t(R.ReadVarUInt64()));
      user.Data = R.ReadRawUTF8();
      const TID groupID = TID(int64_t(R.ReadVarUInt64()));
      R.ReadRawUTF8();  // the group's name, read again from its table
      R.ReadVarInt32();
      s->fPrivateKey = R.ReadRawUTF8();
      s->fSentHeaders = R.ReadRawUTF8();
      // The rows as the tables hold them now: a user removed, moved to
      // another group or renamed loses the session.
      TAuthUserData current;
      TAuthGroupData group;
      if (s->fIDCardinal <= 1 || !fUsers || !fUsers->RetrieveUser(user.ID, current) ||
          current.LogonName != user.LogonName || current.GroupRights != groupID ||
          !fUsers->RetrieveGroup(groupID, group))
        continue;
      s->fID = std::to_string(s->fIDCardinal);
      s->fUser = std::move(current);
      s->fGroup = std::move(group);
      s->fLastAccess64.store(Now(), std::memory_order_relaxed);
      s->fTimeOutMS =
          uint32_t(s->fGroup.SessionTimeout > 0 ? s->fGroup.SessionTimeout : 0) * 60000u;
      s->fAccessRights = s->fGroup.AccessRights;
      s->fPrivateSalt = s->fID + "+" + s->fPrivateKey;
      s->fPrivateSaltHash =
          SessionCrc32(SessionCrc32(0, s->fPrivateSalt), s->fUser.PasswordHashHexa);
      s->fRemoteIP = RawUTF8(FindLastHeaderValue(s->fSentHeaders, "REMOTEIP: "));
      loaded.push_back(std::move(s));
    }
    if (R.CurrentPosition() + 4 != int64_t(plain.size()) ||
        R.ReadCardinal() != StateContentMarker(plain.substr(0, plain.size() - 4)))
      throw refuse();
  }
  Clear();
  for (auto& s : loaded) {
    // Later sessions never take a loaded ID: the counter moves past them.
    const uint32_t counter = s->fIDCardinal ^ SessionIDXor;
    if (counter > fSessionCounter && counter < 2147483647u) fSessionCounter = counter;
    fSessions.push_back(std::move(s));
    fServer.Stats().ClientConnect();
  }
  InternalState = state;
}

}  // namespace kav

// Helpers of call inputs and answers: URL parameters, multipart bodies, MIME
// types, entity tags and request-supplied names made safe.
#include "orm/TabrixRestInputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace kav;
using namespace std::string_literals;

namespace {

// The list is flat, name then value, so n pairs give 2n entries. Names keep their case ("a" and
// "A" stay apart), and both %20 and "+" become a space, in names as well as in values. The same
// vector serves every call here: each one replaces what the one before left in it.
TEST(TabrixRestInputs, DecodeUrlParametersKeepsOrderAndBoundsTheCount) {
  std::vector<RawUTF8> pairs;
  EXPECT_TRUE(DecodeUrlParameters("a=1&A=2&name=John%20Doe&empty=&x+y=a+b", pairs));
  EXPECT_EQ(pairs, (std::vector<RawUTF8>{"a", "1", "A", "2", "name", "John Doe", "empty", "", "x y",
                                         "a b"}));
  // The call still succeeds, but "b=2" after the bare "flag" is dropped too.
  EXPECT_TRUE(DecodeUrlParameters("a=1&flag&b=2", pairs));  // a pair without "=" ends
  EXPECT_EQ(pairs, (std::vector<RawUTF8>{"a", "1"}));
  std::string many;
  // 48 pairs fill 96 entries and are still accepted; the "&" after the last one adds no empty
  // pair. The 49th pair, appended below, makes the call fail.
  for (int i = 0; i < 48; i++) many += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
  EXPECT_TRUE(DecodeUrlParameters(many.c_str(), pairs));
  EXPECT_EQ(pairs.size(), 96u);
  many += "last=1";
  EXPECT_FALSE(DecodeUrlParameters(many.c_str(), pairs));
  // A null pointer counts as an empty query: the call succeeds and clears the entries left by
  // earlier calls.
  EXPECT_TRUE(DecodeUrlParameters(nullptr, pairs));
  EXPECT_TRUE(pairs.empty());
}

const char* kFormType = "multipart/form-data; boundary=XyZ";

TEST(TabrixRestInputs, DecodeMultipartFormParts) {
  // The first part's text holds "--XyZ" at the start of a line, but followed by other text, so it
  // is no delimiter. The file name holds a ";" inside quotes, which must not end the parameter.
  // The s suffix covers the whole joined literal: without it the string would stop at the zero
  // byte of the PNG part.
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "Hello\r\n--XyZ in the text\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a;b.png\"\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "\x89PNG\r\n\x00\x01"s
      "\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"b64\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "AAEC\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"html\"\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "\r\n"
      "<b>\r\n"
      "--XyZ--\r\n";
  TMultiPartDynArray parts;
  ASSERT_TRUE(DecodeMultipartForm(kFormType, body, parts));
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].Name, "title");
  // This part sends no Content-Type and gets the text type by default.
  EXPECT_EQ(parts[0].ContentType, TEXT_CONTENT_TYPE);
  // The line break just before a delimiter belongs to the delimiter, not to the content, while
  // line breaks further inside are kept.
  EXPECT_EQ(parts[0].Content, "Hello\r\n--XyZ in the text");
  EXPECT_EQ(parts[1].Name, "file");
  EXPECT_EQ(parts[1].FileName, "a;b.png");
  EXPECT_EQ(parts[1].ContentType, "image/png");
  EXPECT_EQ(parts[1].Content, "\x89PNG\r\n\x00\x01"s);
  // The Base64 text "AAEC" decodes to the three bytes 0, 1 and 2.
  EXPECT_EQ(parts[2].Content, "\x00\x01\x02"s);
  EXPECT_EQ(parts[3].ContentType, TEXT_CONTENT_TYPE);  // any "-8" charset is text
  EXPECT_EQ(parts[3].Content, "<b>");

  // Quoted boundary, the FILE form, and an invalid Base64 content.
  std::string other =
      "--a b\r\nContent-Disposition: file; filename=\"x.txt\"\r\n\r\nabc\r\n"
      "--a b\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: BASE64\r\n\r\n!!\r\n"
      "--a b--";
  parts.clear();
  // A boundary with a space in it has to be quoted in the header; the quotes are not part of the
  // delimiter. This body also ends right after "--a b--", with no line break.
  ASSERT_TRUE(DecodeMultipartForm("multipart/form-data; boundary=\"a b\"", other, parts));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Name, "");
  EXPECT_EQ(parts[0].FileName, "x.txt");
  EXPECT_EQ(parts[0].Content, "abc");
  // Base64 that can't be decoded does not fail the form: the part stays in the list with empty
  // content.
  EXPECT_EQ(parts[1].Content, "");
}

TEST(TabrixRestInputs, DecodeMultipartFormStopsAtTruncation) {
  const std::string full =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--\r\n";
  // The first part takes 54 bytes and the delimiter after it, with its line break, ends at 61. A
  // cut at 62 therefore keeps part one, while a cut at 60 loses the "\n" and with it the part. At
  // the end, dropping 2 bytes leaves "--XyZ--" whole, but dropping 4 leaves only "--XyZ", so the
  // second part is not closed and is left out.
  struct {
    size_t cut;
    size_t parts;
  } cases[] = {{full.size(), 2},
               {full.size() - 2, 2},
               {full.size() - 4, 1},
               {62, 1},
               {60, 0},
               {30, 0},
               {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    TMultiPartDynArray parts;
    // Success means at least one complete part, so a truncated body can return true with fewer
    // parts than were sent.
    EXPECT_EQ(DecodeMultipartForm(kFormType, full.substr(0, c.cut), parts), c.parts > 0);
    EXPECT_EQ(parts.size(), c.parts);
  }
  // Four refusals for different reasons: no body, no boundary parameter, a boundary of 201
  // characters, and one that does not occur in the body.
  TMultiPartDynArray parts;
  EXPECT_FALSE(DecodeMultipartForm(kFormType, std::string_view(), parts));
  EXPECT_FALSE(DecodeMultipartForm("multipart/form-data", full, parts));
  EXPECT_FALSE(
      DecodeMultipartForm("multipart/form-data; boundary=" + std::string(201, 'b'), full, parts));
  EXPECT_FALSE(DecodeMultipartForm("multipart/form-data; boundary=other", full, parts));
}

TEST(TabrixRestInputs, DetectMimeTypeFromContent) {
  // 601 bytes leave room for the offsets written below, the highest being 516.
  std::string ole(601, '\0');
  ole.replace(0, 4, "\xD0\xCF\x11\xE0");
  // Each call works on its own copy of the header, and sub is stored low byte first: 0xA5EC puts
  // EC at 512 and A5 at 513.
  auto oleWith = [&](uint16_t sub, uint8_t kind) {
    std::string s = ole;
    s[512] = char(sub & 0xFF);
    s[513] = char(sub >> 8);
    s[516] = char(kind);
    return s;
  };
  // The "ftyp" literals are split in two because a hex escape takes every hex digit that follows:
  // "\x1Cf" in one piece would read the "f" as part of the number. Rows with the s suffix need it
  // to keep their zero bytes.
  struct {
    std::string content;
    const char* type;
  } cases[] = {
      {"PK\x03\x04xx", "application/zip"},
      {"\0\0\0\x1C"
       "ftypisom\0"s,
       "video/mp4"},
      {"\0\0\0\x1C"
       "ftyp3gp5\0"s,
       "video/3gpp"},
      {"GIF89a", "image/gif"},
      {"%PDF-1.4", "application/pdf"},
      {"RIFF\0\0\0\0AVI LIST\0"s, "video/x-msvideo"},
      {"RIFF\0\0\0\0WEBPVP8 \0"s, "image/webp"},
      {"RIFF\0\0\0\0WEBP"s, "application/octet-stream"},  // too short for the sub-type
      {"\x89PNG\r\n", "image/png"},
      {"OggS\0\x02\0\0\0\0\0\0\0\0\0"s, "video/ogg"},
      {"\x1F\x8B\x08\0\0"s, "application/gzip"},
      {"BZh91", "application/bzip2"},
      {"\xFF\xD8\xFF\xE0\0"s, "image/jpeg"},
      {"II*\0\0"s, "image/tiff"},
      {"MM\0*\0"s, "image/tiff"},
      {"BM6\0\0"s, "image/bmp"},
      {"\x37\x7A\xBC\xAF\x27", "application/x-7z-compressed"},
      {oleWith(0xA5EC, 0), "application/msword"},
      {oleWith(0xFFFD, 28), "application/vnd.ms-powerpoint"},
      {oleWith(0xFFFD, 41), "application/vnd.ms-excel"},
      {oleWith(0xFFFD, 1), "application/octet-stream"},
      {"GIF8", "application/octet-stream"},  // 4 bytes are not enough
  };
  for (const auto& c : cases) EXPECT_EQ(DetectMimeType(c.content), c.type) << c.type;
  // When content and file name disagree, the content wins.
  EXPECT_EQ(DetectMimeType("\xFF\xD8\xFF\xE0\0"s, "page.html"), "image/jpeg");
}

TEST(TabrixRestInputs, DetectMimeTypeFromFileName) {
  // With empty content only the extension counts, in any case of letters. An unknown one is
  // appended to "application/" and cut to ten characters, so the 13 letters of "abcdefghijklm" end
  // at "j". A dot in a folder name is no extension, and an extension with a line break falls back
  // to the default type, so it can't add a header line.
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"photo.JPEG", "image/jpeg"},
      {"index.html", "text/html; charset=UTF-8"},
      {"a/b.c/app.js", "application/javascript"},
      {"data.json", "application/json; charset=UTF-8"},
      {"font.woff2", "application/font-woff"},
      {"report.docx", "application/msword"},
      {"feed.atom", "text/xml; charset=UTF-8"},
      {"clip.h264", "video/H264"},
      {"notes.md", "application/md"},
      {"x.abcdefghijklm", "application/abcdefghij"},
      {"archive", "application/octet-stream"},
      {"dir.d/archive", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"evil.x\r\nSet-Cookie: a=b", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectMimeType("", c.name), c.type) << c.name;
}

TEST(TabrixRestInputs, BodyETagNeedsMoreThan64Bytes) {
  EXPECT_EQ(BodyETag(std::string(64, 'a')), "");
  RawUTF8 tag = BodyETag(std::string(65, 'a'));
  // Ten characters are eight hex digits between two double quotes.
  ASSERT_EQ(tag.size(), 10u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(tag.find_first_not_of("\"0123456789ABCDEF"), RawUTF8::npos);
  EXPECT_NE(tag, BodyETag(std::string(65, 'b')));
}

TEST(TabrixRestInputs, RequestNamesNeverLeaveTheirFolder) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time apart; leftovers of an earlier run
  // with the same id are removed first.
  fs::path root = fs::temp_directory_path() / ("tabrix_inputs_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "www" / "sub");
  std::ofstream(root / "www" / "index.html") << "x";
  std::ofstream(root / "www" / "sub" / "a.txt") << "x";
  std::ofstream(root / "secret.txt") << "x";
  // The secret file lies beside "www", and this link inside "www" points to it: its path looks
  // fine until the link is followed.
  fs::create_symlink(root / "secret.txt", root / "www" / "link.txt");
  std::string www = (root / "www").string();
  // The names are std::string because one holds a zero byte. As a plain C string it would end at
  // "index.html" and be served.
  struct {
    std::string name;
    bool served;
  } cases[] = {
      {"index.html", true},      {"sub/a.txt", true},
      {"../secret.txt", false},  {"sub/../../secret.txt", false},
      {"/etc/passwd", false},    {"sub\\a.txt", false},
      {"index.html\0x"s, false}, {"link.txt", false},
      {"missing.txt", false},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawUTF8 file = SafeFileNameInFolder(www, c.name);
    // An empty result is how a refusal is told, for a missing file as much as for a forbidden
    // name.
    EXPECT_EQ(!file.empty(), c.served);
    if (c.served) {
      EXPECT_EQ(file, www + "/" + c.name);
    }
  }
  // A folder given with its trailing slash must not lead to a double slash.
  EXPECT_EQ(SafeFileNameInFolder(www + "/", "index.html"), www + "/index.html");
  EXPECT_EQ(FileDateTimeTag(www + "/index.html").size(), 15u);
  EXPECT_EQ(FileDateTimeTag(www), "");  // a folder is not a file
  // Reached even after failed checks, as EXPECT macros go on where ASSERT would return early and
  // leave the folder behind.
  fs::remove_all(root);
}

TEST(TabrixRestInputs, HeaderValuesCannotInjectLines) {
  // Only the line break characters go; the text behind them stays, now harmless on the same line.
  EXPECT_EQ(HeaderSafeValue("/next\r\nSet-Cookie: x=1"), "/nextSet-Cookie: x=1");
  EXPECT_EQ(HeaderSafeValue("http://h/p?a=\"b\""), "http://h/p?a=\"b\"");
  // A file name also loses quotes and backslashes, which would end or escape the quoted header
  // parameter, while the value above keeps its quotes.
  EXPECT_EQ(HeaderSafeFileName("a\"\r\n\\b.txt"), "ab.txt");
}

}  // namespace

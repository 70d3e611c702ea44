// Decoding driver files and tool output: the byte order marks, UTF-16 with
// and without a mark, and GBK through the system's converter, on crafted
// bytes and on the committed fixtures (one description in four encodings).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/install/driver_package.h"
#include "core/install/inf_parser.h"
#include "core/install/inf_text.h"
#include "core/util/textcodec.h"

namespace velora {
namespace {

using namespace std::string_literals;

const std::string kFixtures = std::string(VELORA_SOURCE_DIR) + "/tests/fixtures/install";

// "打印" in code page 936.
const std::string kGbkDaYin = "\xB4\xF2\xD3\xA1";

std::string utf16le(std::u16string_view text) {
  std::string out;
  for (char16_t u : text) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

struct DecodeCase {
  const char* what;
  std::string bytes;
  std::string want;
};

TEST(DecodeTextAuto, PicksTheDecodingByTheFirstBytes) {
  const std::vector<DecodeCase> cases = {
      {"empty", "", ""},
      {"UTF-16 LE with mark", "\xFF\xFE"s + utf16le(u"Class=打印机"), "Class=打印机"},
      {"UTF-16 LE without mark", utf16le(u"Class=打印机"), "Class=打印机"},
      {"UTF-8 with mark, bytes unchanged", "\xEF\xBB\xBF[Version]\r\n打印", "[Version]\r\n打印"},
      {"GBK", "[Strings]\r\nA=" + kGbkDaYin, "[Strings]\r\nA=打印"},
      {"ASCII passes GBK unchanged", "[Version]\nClass=Printer", "[Version]\nClass=Printer"},
#ifndef _WIN32  // what replaces a byte that is not GBK is the converter's choice; Linux's is U+FFFD
      {"UTF-8 without mark is read as GBK", "\xE6\x89\x93", "鎵\uFFFD"},
#endif
      {"only a mark", "\xFF\xFE", ""},
      {"two bytes with a zero are not UTF-16", "A\0"s, "A"},
      {"a zero first byte is not UTF-16 without mark", "\0A\0B"s, ""},
      {"UTF-16 ends at a zero unit", "\xFF\xFE"s + utf16le(u"ab") + "\0\0"s + utf16le(u"cd"), "ab"},
      {"an odd last byte is dropped", "\xFF\xFE"s + utf16le(u"ab") + "c", "ab"},
      {"surrogate pairs are joined", "\xFF\xFE"s + utf16le(u"\U0001F5A8x"), "\U0001F5A8x"},
      {"a lone surrogate is replaced", "\xFF\xFE"s + utf16le(u"a") + "\x00\xD8"s + utf16le(u"b"), "a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeTextAuto(c.bytes), c.want) << c.what;
}

TEST(GbkToUtf8, UsesTheCodePageAndReplacesWhatIsNotGbk) {
  EXPECT_EQ(gbkToUtf8(""), "");
  EXPECT_EQ(gbkToUtf8("\xBB\xFA"), "机");
  EXPECT_EQ(gbkToUtf8("\x80"), "€") << "code page 936 has the euro sign at 0x80";
#ifndef _WIN32  // what replaces a byte that is not GBK is the converter's choice; Linux's is U+FFFD
  EXPECT_EQ(gbkToUtf8("ab\xB4"), "ab\uFFFD") << "a lead byte cut off at the end";
  EXPECT_EQ(gbkToUtf8("\xFF" "ok"), "\uFFFDok");
#endif
  EXPECT_EQ(gbkToUtf8("名称\0后面"s), gbkToUtf8("名称")) << "the text ends at a zero character";
  EXPECT_EQ(gbkToUtf8("Name  \r\nHP LaserJet\r\n"), "Name  \r\nHP LaserJet\r\n");
}

TEST(ReadTextAuto, UnreadableAndEmptyFilesGiveEmptyText) {
  EXPECT_EQ(readTextAuto(kFixtures + "/missing.inf"), "");
  EXPECT_EQ(readTextAuto(kFixtures), "") << "a folder";
}

TEST(ReadTextAuto, TheFourEncodingsOfOneDescriptionYieldTheSameModels) {
  const std::vector<std::string> want = {"Velora LaserJet 100", "Velora Color 200", "维洛拉 黑白激光打印机 300"};
  for (const char* file : {"sample-utf16-bom.inf", "sample-utf16.inf", "sample-utf8-bom.inf", "sample-gbk.inf"}) {
    const std::string path = kFixtures + "/encodings/" + file;
    const std::string text = readTextAuto(path);
    EXPECT_NE(text.find("维洛拉 黑白激光打印机 300"), std::string::npos) << file;
    const auto doc = parseInfDoc(path);
    ASSERT_TRUE(doc) << file;
    EXPECT_EQ(doc->printerModels(), want) << file;
  }
}

}  // namespace
}  // namespace velora

/*
 * Checks how names are cut to a length and numbered to make them unique, with the extension, whole
 * characters and other entries' names preserved.
 */
#include "iso/Identifiers.h"

#include <gtest/gtest.h>

namespace kel {
namespace {

TEST(FitName, KeepsTheExtensionWhenCutting) {
  std::u16string name = std::u16string(200, u'a') + u".txt";
  std::u16string fitted = FitName(std::u16string_view(name), 110);
  EXPECT_EQ(fitted.size(), 110u);
  EXPECT_EQ(fitted.substr(106), u".txt");
  EXPECT_EQ(FitName(std::u16string_view(u"short.txt"), 110), u"short.txt");
}

TEST(FitName, NeverSplitsACharacter) {
  // "é" is two bytes in UTF-8, a surrogate pair is two UTF-16 units.
  std::string utf8 = "x";
  for (int i = 0; i < 10; ++i) utf8 += "\xC3\xA9";
  // x and one é take 3 bytes; a second would need 5, so the result stays below the limit of 4.
  EXPECT_EQ(FitName(std::string_view(utf8), 4), "x\xC3\xA9");
  std::u16string pairs = u"a\U0001F600\U0001F600";
  EXPECT_EQ(FitName(std::u16string_view(pairs), 4), u"a\U0001F600");
}

TEST(NumberedName, FormsShortNames) {
  struct Case {
    const char* name;
    unsigned n;
    const char* expected;
  } cases[] = {
      {"README.TXT", 1, "README~1.TXT"},
      {"LONGDIRECTO", 2, "LONGDI~2"},
      {"A.B", 10, "A~10.B"},
      {"REPORT.", 3, "REPORT~3."},
  };
  // 8 limits the part before the extension, number included: LONGDIRECTO is cut to six characters
  // to make room for ~2.
  for (const Case& c : cases) EXPECT_EQ(NumberedName(std::string_view(c.name), c.n, 15, 8), c.expected) << c.name;
}

TEST(MakeUnique, EarlierNamesKeepTheirsAndNoFormIsGivenTwice) {
  std::string a = "LONGDIRECTO", b = "longdirecto", c = "LONGDI~1", d = "LONGDIRECTO";
  std::vector<std::string*> names{&a, &b, &c, &d};
  MakeUnique(names, 15, 8, UpperAscii);
  EXPECT_EQ(a, "LONGDIRECTO");
  EXPECT_EQ(b, "longdi~2");  // ~1 is another entry's own name
  EXPECT_EQ(c, "LONGDI~1");
  // ~2 already went to b, since names are compared in upper case.
  EXPECT_EQ(d, "LONGDI~3");
}

}  // namespace
}  // namespace kel

/*
 * Compares the text that appendJsonString and JsonWriter produce with exact expected strings.
 * Escaping is checked apart from the writer, through encodeString. The other tests chain writer
 * calls and read str() after every opened object and array has been closed, so a misplaced comma
 * or bracket shows up as a mismatch.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

using hub::common::JsonWriter;

namespace {

std::string encodeString(std::string_view s)
{
  std::string out;
  hub::common::appendJsonString(out, s);
  return out;
}

} // namespace

TEST(JsonWriter, StringEscaping)
{
  struct Case
  {
    std::string in, want;
  };
  // The control-byte case passes its length, 3: built from the bare literal, the string would end
  // at the leading NUL and test nothing.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"ok\xff\xc3", R"("ok\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"}, // a UTF-16 surrogate is not UTF-8
      {"\xc3\xa9\xf0\x9f\x98\x80\x7f", "\"\xc3\xa9\xf0\x9f\x98\x80\x7f\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encodeString(c.in), c.want) << c.in;
}

TEST(JsonWriter, CompactWithKeysInOrder)
{
  // memberOmitEmpty must leave neither key nor comma, so "n" directly follows "id". Text given to
  // raw() goes in unchanged, which is why 1.0 keeps its decimal.
  JsonWriter w;
  w.beginObject()
      .member("type", "devices")
      .key("devices")
      .beginArray()
      .beginObject()
      .member("id", "a")
      .memberOmitEmpty("platform", "")
      .member("n", std::int64_t{-3})
      .endObject()
      .beginObject()
      .member("ok", true)
      .endObject()
      .endArray()
      .key("empty")
      .beginArray()
      .endArray()
      .key("data")
      .raw(R"({"x":1.0})")
      .key("none")
      .null()
      .endObject();
  EXPECT_EQ(
      w.str(),
      R"({"type":"devices","devices":[{"id":"a","n":-3},{"ok":true}],"empty":[],"data":{"x":1.0},"none":null})");
}

// Commas depend on each level remembering whether it has an element, also
// past the depth the writer keeps in a single word.
TEST(JsonWriter, CommasAreRightAtAnyDepth)
{
  // 63, 64 and 65 lie around the width of a 64-bit word. Depth 2 expects [0,[1,{},1],0].
  for (int depth : {1, 63, 64, 65, 130})
  {
    JsonWriter w(0);
    std::string expected;
    for (int i = 0; i < depth; ++i)
    {
      w.beginArray().integer(i);
      expected += "[" + std::to_string(i) + ",";
    }
    w.beginObject().endObject();
    expected += "{}";
    for (int i = depth - 1; i >= 0; --i)
    {
      w.integer(i).endArray();
      expected += "," + std::to_string(i) + "]";
    }
    EXPECT_EQ(w.str(), expected) << depth;
  }
}

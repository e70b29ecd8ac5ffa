/*
 * Checks the streaming JSON reader that binds object members to struct fields through tables of
 * key and handler. One helper reads a text into a record and keeps the outcome, so the tests
 * compare fields, failure and failed key. Two kinds of failure run through them: malformed text,
 * which makes a read return false, and a wrong type, which stops binding while the rest is still
 * checked as JSON. The last tests cover containing a wrong type within one value, and the nesting
 * limit.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hub::common {
namespace {

using Failure = JsonReader::Failure;

struct Inner
{
  std::string name;
  std::int64_t n = 0;
};

struct Record
{
  std::string text;
  std::int64_t count = 0;
  std::uint32_t small = 0;
  std::string raw;
  std::vector<Inner> list;
  Inner inner;
};

constexpr JsonField<Inner> innerFields[] = {
    {"name", jsonString<&Inner::name>},
    {"n", jsonInteger<&Inner::n>},
};

constexpr JsonField<Record> recordFields[] = {
    {"text", jsonString<&Record::text>},
    {"count", jsonInteger<&Record::count>},
    {"small", jsonIntegerCast<&Record::small>},
    {"raw", jsonRaw<&Record::raw>},
    {"list",
     [](JsonReader& r, Record& rec) {
       // The entry is added before its object is read, so a null or empty element still leaves a
       // default Inner in the list.
       return r.array([&rec](JsonReader& e) { return e.object(rec.list.emplace_back(), innerFields); });
     }},
    {"inner", [](JsonReader& r, Record& rec) { return r.object(rec.inner, innerFields); }},
};

struct Read
{
  Record rec;
  Failure failure;
  std::string failedKey;
  bool complete; // the reading ended with only white space left
};

// The failure and key are copied out because the reader ends with this call.
Read read(std::string_view text)
{
  Read out{};
  JsonReader r(text);
  const bool ok = r.object(out.rec, recordFields);
  out.failure = r.failure();
  out.failedKey = r.failedKey();
  out.complete = ok && r.atEnd();
  // A wrong type still returns true: the result says only whether the text was JSON, so callers
  // must look at failure() as well.
  EXPECT_EQ(ok, out.failure != Failure::malformed) << text;
  return out;
}

TEST(JsonReader, BindsFieldsByTheHubsKeyRule)
{
  auto r = read(R"( {"TEXT":"a\u0041","Count":-5,"\u212aey":1,"sMall":4294967297,"raw": [1, {"a" :2}] ,)"
                R"("list":[{"name":"x","N":1},null,{}],"inner":{"NAME":"in"},"unknown":{"deep":[[]]}} )");
  EXPECT_EQ(r.failure, Failure::none);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.rec.text, "aA");
  EXPECT_EQ(r.rec.count, -5);
  // 4294967297 is 2^32 + 1, which leaves 1 in 32 bits.
  EXPECT_EQ(r.rec.small, 1u); // wrapped as a cast does
  // The raw text keeps its inner spaces but not those around the value.
  EXPECT_EQ(r.rec.raw, R"([1, {"a" :2}])");
  ASSERT_EQ(r.rec.list.size(), 3u);
  EXPECT_EQ(r.rec.list[0].name, "x");
  EXPECT_EQ(r.rec.list[0].n, 1);
  EXPECT_EQ(r.rec.inner.name, "in");
}

TEST(JsonReader, NullKeepsAFieldAndTheLastRepeatWins)
{
  auto r = read(R"({"text":"a","text":null,"count":1,"COUNT":2,"raw":null,"list":null,"inner":null})");
  EXPECT_EQ(r.failure, Failure::none);
  EXPECT_EQ(r.rec.text, "a");
  EXPECT_EQ(r.rec.count, 2);
  // A raw field is the exception to null keeping a field: it stores the literal text.
  EXPECT_EQ(r.rec.raw, "null");
  EXPECT_TRUE(r.rec.list.empty());
}

// Integers are what a 64-bit reader would hold exactly; anything written
// with a fraction or an exponent is another type, as for a DOM parser.
TEST(JsonReader, IntegersAndTheirLimits)
{
  struct Case
  {
    std::string value;
    Failure failure;
    std::int64_t count = 0;
  };
  const Case cases[] = {
      {"9223372036854775807", Failure::none, INT64_MAX},
      {"-9223372036854775808", Failure::none, INT64_MIN},
      {"-0", Failure::none, 0},
      {"9223372036854775808", Failure::wrongType},
      {"-9223372036854775809", Failure::wrongType},
      {"1.0", Failure::wrongType},
      {"1e2", Failure::wrongType},
      {"\"1\"", Failure::wrongType},
      {"true", Failure::wrongType},
      {"01", Failure::malformed},
      {"-", Failure::malformed},
  };
  for (const auto& c : cases)
  {
    auto r = read(R"({"count":)" + c.value + "}");
    EXPECT_EQ(r.failure, c.failure) << c.value;
    // For failing rows the expected count is the default 0, so a refused number must not leave a
    // partial value behind.
    EXPECT_EQ(r.rec.count, c.count) << c.value;
  }
}

// A wrong type stops binding but not checking: malformed JSON after it is
// still what is reported, and the fields before it stay bound.
TEST(JsonReader, AWrongTypeIsReportedOnlyWhenTheRestIsJson)
{
  struct Case
  {
    std::string text;
    Failure failure;
    std::string failedKey;
    std::string textField;
  };
  // Where binding stopped, the later text b must not appear. The key named is the innermost one,
  // such as n and not inner. In the row with [1,} the wrong element comes first, but the broken
  // syntax after it decides.
  const Case cases[] = {
      {R"({"text":"a","count":"x","text":"b"})", Failure::wrongType, "count", "a"},
      {R"({"text":"a","Count":"x","text":"b",})", Failure::malformed, "Count", "a"},
      {R"({"inner":{"n":[1]},"text":"b"})", Failure::wrongType, "n", ""},
      {R"({"list":[{"name":"x"},{"name":5}],"text":"b"})", Failure::wrongType, "name", ""},
      {R"({"list":{},"text":"b"})", Failure::wrongType, "list", ""},
      {R"({"text":"a","list":[1,}])", Failure::malformed, "", "a"},
      {R"({"text":"a")", Failure::malformed, "", "a"},
      {R"({"text":"a"} {)", Failure::none, "", "a"},
  };
  for (const auto& c : cases)
  {
    auto r = read(c.text);
    EXPECT_EQ(r.failure, c.failure) << c.text;
    if (c.failure == Failure::wrongType)
    {
      EXPECT_EQ(r.failedKey, c.failedKey) << c.text;
    }
    EXPECT_EQ(r.rec.text, c.textField) << c.text;
  }
  // The object ends at its closing brace, so what follows is no failure of the read; only atEnd()
  // reveals it.
  EXPECT_FALSE(read(R"({"text":"a"} {)").complete);
}

TEST(JsonReader, TentativelyKeepsAWrongTypeToItself)
{
  Record rec;
  JsonReader r(R"([{"name":1},{"name":"b"}] "after")");
  bool wrong = false;
  // The number under name sets wrong, yet the reader's own failure stays none and it stands after
  // the whole array, ready to read the next string.
  ASSERT_TRUE(r.tentatively(
      [&rec](JsonReader& list) {
        return list.array([&rec](JsonReader& e) { return e.object(rec.inner, innerFields); });
      },
      wrong));
  EXPECT_TRUE(wrong);
  EXPECT_EQ(r.failure(), Failure::none);
  std::string after;
  EXPECT_TRUE(r.string(after));
  EXPECT_EQ(after, "after");

  JsonReader broken(R"([{"name":1},)");
  wrong = false;
  // Broken syntax is not contained this way: nothing after it could be read reliably, so it stays
  // the reader's failure.
  EXPECT_FALSE(broken.tentatively([](JsonReader& list) { return list.skip(); }, wrong));
  EXPECT_EQ(broken.failure(), Failure::malformed);
}

// The limit counts every open array and object, the outermost one the
// reader bound included.
TEST(JsonReader, RefusesNestingDeeperThanTheLimit)
{
  // The object counts as one level and the arrays supply the others: nested(3) gives an object
  // holding [[]].
  auto nested = [](int levels) {
    return R"({"raw":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_EQ(read(nested(maxJsonDepth)).failure, Failure::none);
  EXPECT_EQ(read(nested(maxJsonDepth + 1)).failure, Failure::malformed);
}

} // namespace
} // namespace hub::common

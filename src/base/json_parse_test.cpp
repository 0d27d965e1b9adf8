#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/json.h"
#include "base/json_parse.h"

namespace base::json {
namespace {

using Json = nlohmann::json;
using T = Json::value_t;

std::string Nested(int levels, std::string_view inner = "1") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonParse, ReadsWhatCallersSend) {
  struct Case {
    std::string text;
    Json want;
    bool overflow = false;
  } cases[] = {
      {R"( {"a":[1,"x",true,null],"b":{}} )", Json::parse(R"({"a":[1,"x",true,null],"b":{}})")},
      {R"({"k":1,"k":2})", Json{{"k", 2}}},  // the last of duplicate keys wins
      // Escaped lone surrogates read as U+FFFD; pairs as the character they encode.
      {R"("\ud800")", "\ufffd"},
      {R"("a\udc00b")", "a\ufffdb"},
      {R"("\uD800\u0041")", "\ufffdA"},
      {R"("\ud800\ud83d\ude00")", "\ufffd😀"},
      {R"("\ud83d\ude00\ude00")", "😀\ufffd"},
      {R"({"\ud800":"\udbff"})", Json{{"\ufffd", "\ufffd"}}},
      // Invalid UTF-8 inside a string: each stray byte reads as U+FFFD.
      {"\"a\xff" "b\"", "a\ufffdb"},
      {"\"\xe2\x82\"", "\ufffd\ufffd"},
      {"\"\xed\xa0\x80\"", "\ufffd\ufffd\ufffd"},
      {"[\"\xc3\xa9\", \"\xc3\"]", Json{"é", "\ufffd"}},
      // Numbers too large for any type read as null and are reported.
      {"1e400", nullptr, true},
      {R"({"id":7,"n":-1e400,"m":[2e308,1.5]})", Json{{"id", 7}, {"n", nullptr}, {"m", {nullptr, 1.5}}}, true},
      {"[" + std::string(400, '9') + "]", Json::array({nullptr}), true},
      {R"(["\ud800",1e400,"1e400"])", Json{"\ufffd", nullptr, "1e400"}, true},
      {"[1e-400]", Json::array({0.0})},
  };
  for (const Case& c : cases) {
    Result<Parsed> p = Parse(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_EQ(p->value, c.want) << c.text;
    EXPECT_EQ(p->number_overflow, c.overflow) << c.text;
  }
}

TEST(JsonParse, NumbersWithoutFractionAreIntegers) {
  constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMinI = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    T type;
    Json want;
  } cases[] = {
      {"1.0", T::number_unsigned, 1u},
      {"-2.0", T::number_integer, -2},
      {"1e3", T::number_unsigned, 1000u},
      {"1E+3", T::number_unsigned, 1000u},
      {"1.50e1", T::number_unsigned, 15u},
      {"100e-2", T::number_unsigned, 1u},
      {"0.000", T::number_unsigned, 0u},
      {"-0.0", T::number_integer, 0},
      {"0e999999999999999999999", T::number_unsigned, 0u},
      {"1e19", T::number_unsigned, 10000000000000000000u},
      {"18446744073709551615.0", T::number_unsigned, kMaxU},
      {"-9223372036854775808.0", T::number_integer, kMinI},
      {"9007199254740993.0", T::number_unsigned, 9007199254740993u},  // exact, beyond double precision
      {"7", T::number_unsigned, 7u},
      {"-7", T::number_integer, -7},
      // Fractions, and integers beyond 64 bits, stay floating point.
      {"1.5", T::number_float, 1.5},
      {"1e-1", T::number_float, 0.1},
      {"1.0000000000000000001", T::number_float, 1.0},
      {"18446744073709551616.0", T::number_float, 18446744073709551616.0},
      {"18446744073709551616", T::number_float, 18446744073709551616.0},
      {"-9223372036854775809.0", T::number_float, -9223372036854775809.0},
      {"1e20", T::number_float, 1e20},
  };
  for (const Case& c : cases) {
    Result<Parsed> p = Parse("[" + c.text + "]");
    ASSERT_TRUE(p) << c.text;
    const Json& v = p->value.at(0);
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
    EXPECT_FALSE(p->number_overflow) << c.text;
  }
}

TEST(JsonParse, RefusesWhatIsNotOneJSONValue) {
  struct Case {
    std::string text;
    const Error& want;
  } cases[] = {
      {"", ErrSyntax},
      {"  ", ErrSyntax},
      {"nul", ErrSyntax},
      {"NaN", ErrSyntax},
      {"01", ErrSyntax},
      {"[1,]", ErrSyntax},
      {"{\"a\":1} x", ErrSyntax},
      {"{} {}", ErrSyntax},
      {"'x'", ErrSyntax},
      {"\"\\x\"", ErrSyntax},
      {"\"\\u12\"", ErrSyntax},
      {"\"a\nb\"", ErrSyntax},
      {std::string("{\"a\":1}\0junk", 12), ErrSyntax},  // the parser alone would stop at the NUL
      {std::string("{\"a\":1}\0", 8), ErrSyntax},
      {std::string("\"a\0b\"", 5), ErrSyntax},
      {"\xff", ErrSyntax},
      {"[1]\xff", ErrSyntax},
      {"[1e400 1]", ErrSyntax},             // repairing the number does not mend the rest
      {"[\"\\ud800\" x]", ErrSyntax},
      {"{1e400:1}", ErrSyntax},
      {"[", ErrSyntax},
      {Nested(kMaxDepth + 1), ErrTooDeep},
      {"{\"a\":" + Nested(kMaxDepth) + "}", ErrTooDeep},
      {"[\"\\ud800\"," + Nested(200), ErrTooDeep},  // found when the repaired text is read
      {std::string(kMaxMessageBytes + 1, ' '), ErrTooLarge},
  };
  for (const Case& c : cases) {
    Result<Parsed> p = Parse(c.text);
    ASSERT_FALSE(p) << c.text.substr(0, 40);
    EXPECT_TRUE(Is(p.error(), c.want)) << c.text.substr(0, 40) << ": " << p.error().text();
  }
  EXPECT_EQ(Parse(Nested(kMaxDepth + 1)).error().text(), "json: nested deeper than 128 levels");
  EXPECT_EQ(Parse(std::string(kMaxMessageBytes + 1, ' ')).error().text(), "json: message larger than 8388608 bytes");
}

TEST(JsonParse, LimitsAreInclusive) {
  ASSERT_TRUE(Parse(Nested(kMaxDepth)));
  ASSERT_TRUE(Parse(std::string(kMaxDepth - 1, '[') + "{\"a\":1}" + std::string(kMaxDepth - 1, ']')));
  std::string biggest = "\"" + std::string(kMaxMessageBytes - 2, 'x') + "\"";
  Result<Parsed> p = Parse(biggest);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value.get_ref<const std::string&>().size(), kMaxMessageBytes - 2);

  ParseOptions small{.max_bytes = 10, .max_depth = 2};
  EXPECT_TRUE(Parse("[[1]]", small));
  EXPECT_EQ(Parse("[[[1]]]", small).error().text(), "json: nested deeper than 2 levels");
  EXPECT_TRUE(Is(Parse("[[[1]]]", small).error(), ErrTooDeep));
  EXPECT_EQ(Parse("[1,2,3,4,5]", small).error().text(), "json: message larger than 10 bytes");
}

TEST(JsonParse, DeepInputIsRefusedBeforeItIsBuilt) {
  // Ten million open brackets: the parser stops at the first level beyond the limit.
  const std::string deep(10'000'000, '[');
  Result<Parsed> p = Parse(deep, {.max_bytes = deep.size()});
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrTooDeep)) << p.error().text();
}

}  // namespace
}  // namespace base::json

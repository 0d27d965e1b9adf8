#include "base/json.h"
#include "base/json_parse.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

TEST(Json, StringEscaping) {
  struct Case {
    std::string in;
    Escape esc;
    std::string want;
  } cases[] = {
      {"plain", Escape::Plain, R"("plain")"},
      {"q\"b\\", Escape::Plain, R"("q\"b\\")"},
      {"\n\r\t\b\f", Escape::Plain, R"("\n\r\t\b\f")"},
      {std::string("\x00\x1f", 2), Escape::Plain, R"("\u0000\u001f")"},
      {"<a&b>", Escape::Plain, R"("<a&b>")"},
      {"<a&b>", Escape::Html, R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", Escape::Html, R"("\u2028\u2029")"},
      {"\u2028", Escape::Plain, "\"\u2028\""},
      {"ä€😀", Escape::Html, "\"ä€😀\""},
      {"a\xffz", Escape::Plain, R"("a\ufffdz")"},
      {"\xe2\x82", Escape::Plain, R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in, c.esc);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Json, WriterKeepsOrderAndSortsParsedMaps) {
  Writer w;
  w.BeginObject().Key("z").Int(-1).Key("a").BeginArray().Bool(true).Null().Double(2.5).EndArray();
  w.Key("m").Value(nlohmann::json::parse(R"({"b":1,"a":{"y":[],"x":"s"}})"));
  w.Key("raw").Raw(" { \"k\" : [ 1 , 2.50 ] } ").Key("u").Uint(18446744073709551615u).EndObject();
  EXPECT_EQ(w.str(), R"({"z":-1,"a":[true,null,2.5],"m":{"a":{"x":"s","y":[]},"b":1},"raw":{"k":[1,2.50]},"u":18446744073709551615})");
}

TEST(Json, NumberForm) {
  EXPECT_EQ(FormatNumber(1e6), "1000000");
  EXPECT_EQ(FormatNumber(0.5), "0.5");
  EXPECT_EQ(FormatNumber(1e21), "1e+21");
  EXPECT_EQ(FormatNumber(1e-7), "1e-7");
  EXPECT_EQ(FormatNumber(123.456), "123.456");
}

TEST(Json, Valid) {
  for (std::string ok : {"null", "0", "-1.5e+3", " {\"a\":[1,{}]} ", "\"x\\u00e9\"", "[]", "true", "\"\xff\""})
    EXPECT_TRUE(Valid(ok)) << ok;
  for (std::string bad : std::initializer_list<std::string>{"", "nul", "01", "1.", "{\"a\"}", "[1,]", "{} {}", "'x'", "\"\\x\"", "\"a\nb\"", "{\"a\":1,}",
                          "\"\\u12\"", "NaN", "-", "[", std::string(20000, '[')})
    EXPECT_FALSE(Valid(bad)) << bad;
}

TEST(Json, CompactEscapesLikeTheWriter) {
  std::string out;
  AppendCompact(out, "{ \"a\" : \"<\\u003c>\" ,\n \"b\": [ true ,\"\u2028\xff\"] }", Escape::Html);
  EXPECT_EQ(out, R"({"a":"\u003c\u003c\u003e","b":[true,"\u2028\ufffd"]})");
  out.clear();
  AppendCompact(out, R"( "a b" )", Escape::Plain);
  EXPECT_EQ(out, R"("a b")");
}

TEST(Json, CompactKeepsNoLoneSurrogate) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":"x\ud800y"})", R"({"a":"x\ufffdy"})"},
      {R"(["\udc00","\uDBFF"])", R"(["\ufffd","\ufffd"])"},
      {R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {R"("\ud83d\ude00\ude00")", R"("\ud83d\ude00\ufffd")"},
      {R"("\ud800\n")", R"("\ufffd\n")"},
      {R"({"\ud800":1})", R"({"\ufffd":1})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Valid(c.in)) << c.in;
    std::string out;
    AppendCompact(out, c.in, Escape::Html);
    EXPECT_EQ(out, c.want) << c.in;
    // What is kept reads back everywhere, nlohmann included.
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded()) << out;
  }
  Writer w;
  w.BeginObject().Key("extra").Raw(R"({"v": "\ud800"})").EndObject();
  EXPECT_EQ(w.str(), R"({"extra":{"v":"\ufffd"}})");
}

TEST(Json, IndentLikeMarshalIndent) {
  EXPECT_EQ(Indent(R"({"a":1,"b":[],"c":{},"d":[1,{"e":"x:,{"}]})"),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    {\n      \"e\": \"x:,{\"\n    }\n  ]\n}");
  EXPECT_EQ(Indent("\"s\""), "\"s\"");
}

TEST(Json, ReaderWalksObjects) {
  Reader r(R"( {"a\u00e9": {"x": [1, 2]}, "b":null, "c" : "v", "d":"\u00e9\n\ud83d\ude00", "e":")" "\xff" R"("} )");
  ASSERT_TRUE(r.BeginObject());
  std::string key, value;
  ASSERT_TRUE(r.NextKey(key));
  EXPECT_EQ(key, "aé");
  EXPECT_EQ(r.Skip(), R"({"x": [1, 2]})");
  ASSERT_TRUE(r.NextKey(key));
  EXPECT_TRUE(r.Null());
  ASSERT_TRUE(r.NextKey(key));
  EXPECT_FALSE(r.Null());
  ASSERT_TRUE(r.String(value));
  EXPECT_EQ(value, "v");
  ASSERT_TRUE(r.NextKey(key));
  ASSERT_TRUE(r.String(value));
  EXPECT_EQ(value, "é\n😀");
  ASSERT_TRUE(r.NextKey(key));
  ASSERT_TRUE(r.String(value));
  EXPECT_EQ(value, "\ufffd");
  EXPECT_FALSE(r.NextKey(key));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.End());

  for (std::string bad : {"[1]", "{\"a\":1} x", "{\"a\" 1}", "{\"a\":1,}", "{\"a\":1", "{1:2}", "{\"a\":tru}"}) {
    Reader b(bad);
    bool ok = b.BeginObject();
    while (ok && b.NextKey(key)) b.Skip();
    EXPECT_FALSE(b.ok() && b.End()) << bad;
  }
  Reader empty("{}");
  ASSERT_TRUE(empty.BeginObject());
  EXPECT_FALSE(empty.NextKey(key));
  EXPECT_TRUE(empty.End());

  EXPECT_EQ(*DecodeString(R"("\ud83d\ude00 \n\/\"")"), "😀 \n/\"");
  EXPECT_EQ(*DecodeString(R"("\ud83d")"), "\ufffd");
}

}  // namespace
}  // namespace base::json

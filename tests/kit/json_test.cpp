#include "kit/json.hpp"

#include <gtest/gtest.h>

using namespace kit::json;

TEST(StrictJson, RefusesDuplicatesUnlessLastWins) {
  EXPECT_THROW(parse(R"({"a":1,"a":2})"), ReadError);
  EXPECT_THROW(parse(R"({"o":{"b":1,"b":1}})"), ReadError);
  EXPECT_NO_THROW(parse(R"({"o":{"b":1},"p":{"b":1}})"));  // the same key in two objects
  EXPECT_EQ(parse(R"({"a":1,"a":2})", Duplicates::last_wins)["a"], 2);
  EXPECT_THROW(parse("{"), ReadError);
  EXPECT_THROW(parse("{} x"), ReadError);
  EXPECT_FALSE(try_parse("nope"));
}

// Nesting is bounded in both duplicate modes, objects and arrays alike: a copy of a
// 200,000-level value would overflow the stack.
TEST(StrictJson, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](std::size_t levels, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  for (auto dup : {Duplicates::refuse, Duplicates::last_wins}) {
    EXPECT_NO_THROW(parse(nested(kMaxDepth, "[", "]"), dup));
    EXPECT_NO_THROW(parse("{\"t\":" + nested(kMaxDepth - 1, "{\"a\":", "}") + "}", dup));
    EXPECT_THROW(parse(nested(kMaxDepth + 1, "[", "]"), dup), ReadError);
    EXPECT_THROW(parse(nested(kMaxDepth + 1, "{\"a\":", "}"), dup), ReadError);
    EXPECT_THROW(parse(nested(200'000, "[", "]"), dup), ReadError);
    // Depth is nesting, not count: many shallow values side by side pass.
    std::string wide = "[";
    for (int i = 0; i < 1000; ++i) wide += std::string(i ? "," : "") + "[[1]]";
    EXPECT_NO_THROW(parse(wide + "]", dup));
  }
}

TEST(StrictJson, IntegersTakeWholeNumbersOnly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"n":1})", true},   {R"({"n":65535})", true}, {R"({"n":1.0})", false}, {R"({"n":1e2})", false},
      {R"({"n":-1})", false}, {R"({"n":65536})", false}, {R"({"n":"1"})", false}, {R"({"n":true})", false},
      {R"({"n":null})", false},
  };
  for (auto& c : cases) {
    auto j = parse(c.text);
    ObjectReader r(j);
    if (c.ok) EXPECT_NO_THROW(r.req<std::uint16_t>("n")) << c.text;
    else EXPECT_THROW(r.req<std::uint16_t>("n"), ReadError) << c.text;
  }
}

TEST(StrictJson, ReaderRefusesUnknownMembersAndWrongTypes) {
  auto j = parse(R"({"port":8787,"lan":false,"extra":1})");
  ObjectReader r(j, "config");
  EXPECT_EQ(r.req<std::uint16_t>("port"), 8787);
  EXPECT_FALSE(r.req<bool>("lan"));
  EXPECT_FALSE(r.opt<std::string>("missing"));
  EXPECT_THROW(r.finish(), ReadError);

  auto k = parse(R"({"port":1,"port":2,"x":3})", Duplicates::last_wins);
  ObjectReader rk(k);
  EXPECT_EQ(rk.req<int>("port"), 2);
  EXPECT_THROW(rk.finish(), ReadError);  // last-wins still refuses the unknown member

  auto t = parse(R"({"s":5,"b":"yes","o":null})");
  ObjectReader rt(t);
  EXPECT_THROW(rt.req<std::string>("s"), ReadError);
  EXPECT_THROW(rt.req<bool>("b"), ReadError);
  EXPECT_FALSE(rt.opt_nullable<Json>("o"));
  EXPECT_THROW(rt.req_int<int>("s", 6, 9), ReadError);
  EXPECT_THROW(ObjectReader(parse("[1]")), ReadError);
}

TEST(StrictJson, DumpIsCompactSortedAndSurvivesBadUtf8) {
  Json j = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}, {"Mid", "x"}};
  EXPECT_EQ(dump(j), R"({"Mid":"x","alpha":{"b":null,"y":true},"zeta":1})");
  Json bad = std::string("a\xff\xfe" "b");
  std::string out;
  EXPECT_NO_THROW(out = dump(bad));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"");
}

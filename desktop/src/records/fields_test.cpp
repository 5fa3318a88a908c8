// The reading rules every record shares, from a parsed value and from text:
// each field kind against every kind of value, integer widths at their
// edges, and what only the text reader checks (repeated keys, trailing
// characters, nesting, syntax, line and column).
#include <gtest/gtest.h>

#include "desktop/src/records/records.hpp"

namespace velquin::records {

// A record that holds a list of itself: its nesting is bounded by the input,
// not by the table.
struct Node {
  // Together the two fields make the type recursive. The tests use that to nest records as deep as
  // an input asks and to reach the depth limits of both readers.
  std::string name;
  std::vector<Node> children;
  // Member-wise and recursive through children, so one comparison covers a whole tree when a
  // written record is read back.
  bool operator==(const Node&) const = default;
};
namespace {
constexpr FieldSpec kNodeFields[] = {
    field<&Node::name>("name"),
    field<&Node::children>("children"),
};
// The name given here shows up in messages: a child that is no record fails with "expected struct
// Node".
const RecordSpec kNodeSpec{"Node", kNodeFields};
}  // namespace
// The specialization stands outside the unnamed namespace, because it has to be declared in a
// namespace that encloses the template. It also has to come before the first use that would
// instantiate record_spec for Node, so keep it above the tests.
template <>
const RecordSpec& record_spec<Node>() {
  return kNodeSpec;
}

namespace {

using nlohmann::json;

// Folds success and failure into one string, so a table row needs a single expected text. The
// record itself is dropped; tests that look at fields call the reader directly.
template <class R>
std::string from_value(const json& value) {
  auto r = read_value<R>(value);
  return r ? "ok" : r.error().text();
}

template <class R>
std::string from_text(std::string_view text) {
  auto r = read_text<R>(text);
  return r ? "ok" : r.error().text();
}

// The three bases read without error as they stand, so in a case built from one of them the fault
// can come only from the key under test. Fields tested but absent here, such as sort_order and
// due_date, may be left out of a task.
const json kTaskBase = json::parse(
    R"({"id":"t","project_id":"p","user_id":"u","title":"T","created_at":1,"updated_at":2})");
const json kCollectionBase = json::parse(R"({"name":"n","is_folder":false,"sort_order":0})");
const json kClipboardBase = json::parse(R"({"id":"c","user_id":"u","organization_id":"o",
    "content_type":"text/plain","is_favorite":false,"is_pinned":false,"sync_status":"pending",
    "created_at":1,"updated_at":2,"accessed_at":3})");

enum class Rec { kTask, kCollection, kClipboard };

std::string read_as_value(Rec rec, const json& v) {
  switch (rec) {
    case Rec::kTask:
      return from_value<Task>(v);
    case Rec::kCollection:
      return from_value<Collection>(v);
    case Rec::kClipboard:
      return from_value<ClipboardItem>(v);
  }
  // Each enumerator returns inside the switch, so only a value outside Rec gets this far.
  return "";
}

std::string read_as_text(Rec rec, std::string_view text) {
  switch (rec) {
    case Rec::kTask:
      return from_text<Task>(text);
    case Rec::kCollection:
      return from_text<Collection>(text);
    case Rec::kClipboard:
      return from_text<ClipboardItem>(text);
  }
  return "";
}

const json& base_of(Rec rec) {
  return rec == Rec::kTask ? kTaskBase : rec == Rec::kCollection ? kCollectionBase : kClipboardBase;
}

// The record's base object with `key` set to `value_text`, as a value and as
// text with that member last, and the column where that value's fault lies.
struct Probe {
  json value;
  std::string text;
  size_t column;
};
// Builds both forms from one base. With is_folder and 7 on the collection base, the text is 26
// bytes after its closing brace is dropped and 39 after the key and colon, so the column is 40.
// The value null would give 43, its last byte, while [0,255] gives 40 again, because a container
// of the wrong kind fails at its opening bracket.
Probe probe(Rec rec, const std::string& key, const std::string& value_text) {
  json without = base_of(rec);
  // The base may already hold the key. Left in, it would appear twice in the text and fail as a
  // duplicate field before its value was judged.
  without.erase(key);
  std::string text = without.dump();
  text.pop_back();
  text += ",\"" + key + "\":";
  const bool container = value_text[0] == '[' || value_text[0] == '{';
  const size_t column = text.size() + (container ? 1 : value_text.size());
  text += value_text + "}";
  json value = without;
  // In the value the key lands in its sorted place, not last as in the text. That makes no
  // difference here, since it holds the only fault.
  value[key] = json::parse(value_text);
  return {value, text, column};
}

// Every field kind against every kind of value: the right kind reads, any
// other fails with the found value and the expected kind.
TEST(FieldKinds, EachKindTakesItsOwnValuesOnly) {
  // Each accepts entry has to be spelled exactly like a text in the values table below, since the
  // two are matched as strings. An entry without a counterpart there would never be tried.
  struct Kind {
    Rec rec;
    std::string key, expected;
    bool optional;
    std::vector<std::string> accepts;
  } kinds[] = {
      {Rec::kTask, "title", "a string", false, {R"("x")", R"("")", R"("a\"b")"}},
      {Rec::kTask, "description", "a string", true, {R"("x")", R"("")", R"("a\"b")"}},
      {Rec::kCollection, "is_folder", "a boolean", false, {"true", "false"}},
      {Rec::kTask, "sort_order", "i32", false, {"7", "-7", "0"}},
      {Rec::kTask, "created_at", "i64", false, {"7", "-7", "0"}},
      {Rec::kTask, "due_date", "i64", true, {"7", "-7", "0"}},
      {Rec::kClipboard, "content_data", "a sequence", true, {"[]", "[0,255]"}},
  };
  struct Value {
    std::string text, found;
  } values[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"7", "integer `7`"},
      {"-7", "integer `-7`"},
      {"0", "integer `0`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e3", "floating point `1000.0`"},
      {"-2.5E-1", "floating point `-0.25`"},
      {R"("x")", R"(string "x")"},
      {R"("")", R"(string "")"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[]", "sequence"},
      {"[0,255]", "sequence"},
      {"{}", "map"},
      {R"({"a":1})", "map"},
  };
  for (const auto& k : kinds) {
    for (const auto& v : values) {
      // Null is fine for an optional field whatever its accepts list says. The number 1.0 is in no
      // integer list: a fraction or an exponent makes a number floating point even when its value
      // is whole.
      const bool ok = (k.optional && v.text == "null") ||
                      std::find(k.accepts.begin(), k.accepts.end(), v.text) != k.accepts.end();
      // For title and 7 this gives "invalid type: integer `7`, expected a string". The text reader
      // has to give the same message with the position added.
      const std::string want = ok ? "ok" : "invalid type: " + v.found + ", expected " + k.expected;
      Probe p = probe(k.rec, k.key, v.text);
      EXPECT_EQ(read_as_value(k.rec, p.value), want) << k.key << " = " << v.text;
      const std::string want_text =
          ok ? "ok" : want + " at line 1 column " + std::to_string(p.column);
      EXPECT_EQ(read_as_text(k.rec, p.text), want_text) << p.text;
    }
  }
}

// Two messages are kept apart: an integer outside the field's range is an "invalid value", a
// number that is no integer is an "invalid type". 18446744073709551615 is the largest unsigned
// 64-bit integer and still counts as an integer; one more becomes floating point. One below the
// smallest i64 also turns floating point and prints rounded, as -9223372036854775808.0.
TEST(FieldKinds, IntegersAtTheEdgesOfTheirWidths) {
  struct Case {
    Rec rec;
    std::string key, value, want;
  } cases[] = {
      {Rec::kTask, "sort_order", "2147483647", "ok"},
      {Rec::kTask, "sort_order", "-2147483648", "ok"},
      {Rec::kTask, "sort_order", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {Rec::kTask, "sort_order", "-2147483649",
       "invalid value: integer `-2147483649`, expected i32"},
      {Rec::kTask, "created_at", "9223372036854775807", "ok"},
      {Rec::kTask, "created_at", "-9223372036854775808", "ok"},
      {Rec::kTask, "created_at", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {Rec::kTask, "created_at", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected i64"},
      // Past 64 bits a number is no integer any more.
      {Rec::kTask, "created_at", "18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`, expected i64"},
      {Rec::kTask, "created_at", "-9223372036854775809",
       "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      {Rec::kTask, "due_date", "-9223372036854775808", "ok"},
      {Rec::kTask, "created_at", "1e300", "invalid type: floating point `1e+300`, expected i64"},
      {Rec::kTask, "due_date", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {Rec::kClipboard, "content_data", "[0,255]", "ok"},
      {Rec::kClipboard, "content_data", "[1,256]", "invalid value: integer `256`, expected u8"},
      {Rec::kClipboard, "content_data", "[-1]", "invalid value: integer `-1`, expected u8"},
      {Rec::kClipboard, "content_data", "[1.0]", "invalid type: floating point `1.0`, expected u8"},
      {Rec::kClipboard, "content_data", R"(["1"])", R"(invalid type: string "1", expected u8)"},
      {Rec::kClipboard, "content_data", "[null]", "invalid type: null, expected u8"},
  };
  for (const auto& c : cases) {
    Probe p = probe(c.rec, c.key, c.value);
    EXPECT_EQ(read_as_value(c.rec, p.value), c.want) << c.key << " = " << c.value;
    // In text the fault is found once the offending number has been read.
    const std::string text_result = read_as_text(c.rec, p.text);
    // A good value has no position to work out, so the column arithmetic below is left to the
    // failing cases.
    if (c.want == "ok") {
      EXPECT_EQ(text_result, "ok") << p.text;
      continue;
    }
    // Cuts the case down to the number at fault, the last element of a list: "[1,256]" becomes
    // "256]" after the comma and then "256", and "[-1]", with no comma, loses its first and last
    // byte.
    std::string bad = c.value;
    if (bad[0] == '[')
      bad = bad.substr(bad.rfind(',') == std::string::npos ? 1 : bad.rfind(',') + 1);
    if (bad.back() == ']') bad.pop_back();
    // The tested member is last in the text, so the search from the end finds the value and not an
    // equal run of digits in the base. The zero-based start plus the length is the one-based
    // column of the last byte.
    const size_t column = p.text.rfind(bad) + bad.size();
    EXPECT_EQ(text_result, c.want + " at line 1 column " + std::to_string(column)) << p.text;
  }
}

// The lookalike keys hold values a title could not take, so the first read succeeds only if they
// are skipped. Once the real title is gone, they must not stand in for it either.
TEST(ObjectForm, KeysMatchExactlyAndUnknownOnesAreSkipped) {
  json task = kTaskBase;
  task["Title"] = 5;
  task["display_name"] = {{"deep", json::array({1, json::object()})}};
  task["title "] = nullptr;
  EXPECT_EQ(from_value<Task>(task), "ok");
  task.erase("title");
  EXPECT_EQ(from_value<Task>(task), "missing field `title`");
  // The text reader can tell that a key is missing only at the closing brace, so the column equals
  // the length of the text.
  EXPECT_EQ(from_text<Task>(task.dump()),
            "missing field `title` at line 1 column " + std::to_string(task.dump().size()));
}

TEST(ObjectForm, FromAValueKeysGoInByteOrderFromTextInTextOrder) {
  // Both `created_at` and `sort_order` are wrong: the value reader meets the
  // smaller key first, the text reader the earlier one.
  const std::string text =
      R"({"sort_order":null,"id":"t","project_id":"p","user_id":"u","title":"T",)"
      R"("created_at":"x","updated_at":2})";
  // The JSON library keeps object members sorted by key, so created_at comes before sort_order
  // although the text has them the other way round.
  EXPECT_EQ(from_value<Task>(json::parse(text)), R"(invalid type: string "x", expected i64)");
  // The opening brace, the quoted key, the colon and null take 1 + 12 + 1 + 4 bytes, which puts
  // the end of the value at column 18.
  EXPECT_EQ(from_text<Task>(text), "invalid type: null, expected i32 at line 1 column 18");
  // A value of the wrong kind is judged before any absent key.
  EXPECT_EQ(from_value<Task>(json::parse(R"({"created_at":"x"})")),
            R"(invalid type: string "x", expected i64)");
}

TEST(TextForm, WhatOnlyTheTextReaderRefuses) {
  const std::string base = kTaskBase.dump();
  // The members without their braces, so that a case can add more behind them. For the repeated
  // title the brace, the members, the comma and the quoted key take inner.size() + 9 bytes; the
  // fault is reported one byte later, at the colon, before the second value is read.
  const std::string inner = base.substr(1, base.size() - 2);
  // For a byte that does not fit, the column is that of the byte itself; for input that ends early
  // it is the number of bytes read on the last line. Members the record does not know are skipped
  // but still have to be valid JSON, as the broken list under "x" shows.
  struct Case {
    std::string text, want;
  } cases[] = {
      {base, "ok"},
      {" \t\r\n" + base + " \n\t ", "ok"},
      {"{" + inner + R"(,"title":"again"})",
       "duplicate field `title` at line 1 column " + std::to_string(inner.size() + 10)},
      // A repeated key the record does not know is passed over like any other.
      {"{" + inner + R"(,"x":1,"x":2})", "ok"},
      {base + "x", "trailing characters at line 1 column " + std::to_string(base.size() + 1)},
      {base + " {}", "trailing characters at line 1 column " + std::to_string(base.size() + 2)},
      {base + ",", "trailing characters at line 1 column " + std::to_string(base.size() + 1)},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"id":"t")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"t)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id" "t"})", "expected `:` at line 1 column 7"},
      {R"({"id":"t" "x":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"t",})", "trailing comma at line 1 column 11"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"({"id":-})", "invalid number at line 1 column 8"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":1.})", "invalid number at line 1 column 9"},
      {R"({"id":1e400})", "number out of range at line 1 column 11"},
      {R"({"id":"a\qb"})", "invalid escape at line 1 column 10"},
      {"{\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 9"},
      {"{\"id\":\"a\xff\"}", "invalid UTF-8 in string at line 1 column 9"},
      {R"({"id":"\udc00"})", "invalid unicode code point at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      // A scalar is read whole before its kind is judged; a container of
      // the wrong kind fails at its opening bracket.
      {R"({"sort_order":"a\qb"})", "invalid escape at line 1 column 18"},
      {R"({"sort_order":[1,}])", "invalid type: sequence, expected i32 at line 1 column 15"},
      {R"({"x":[1,}],"sort_order":1})", "expected value at line 1 column 9"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      // Line and column: lines counted from 1, the column in bytes.
      {"{\n  \"id\": \"t\",\n  \"sort_order\": true\n}",
       "invalid type: boolean `true`, expected i32 at line 3 column 20"},
      {"{\n\n", "EOF while parsing an object at line 3 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text<Task>(c.text), c.want) << c.text;
}

TEST(TextForm, EscapesAndUnicodeReadBack) {
  json task = kTaskBase;
  // The space after \x01 is needed: a hex escape in C++ takes in as many hex digits as follow it.
  const std::string title = "q\"b\\s/\b\f\n\r\t\x01 é € 𝄞";
  auto r =
      read_text<Task>(R"({"id":"t","project_id":"p","user_id":"u","created_at":1,"updated_at":2,)"
                      R"("title":"q\"b\\s\/\b\f\n\r\t\u0001 \u00e9 \u20AC \ud834\udd1e"})");
  // Has to stop the test on failure, since the next line reads the record out of the result.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->title, title);
  // Raw UTF-8 and escaped keys read as well.
  auto raw = read_text<Task>(
      R"({"\u0069d":"t","project_id":"p","user_id":"u","created_at":1,"updated_at":2,)"
      "\"title\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001 é € 𝄞\"}");
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->id, "t");
  EXPECT_EQ(raw->title, title);
}

TEST(TextForm, NestingStopsPast128Levels) {
  // The record's own object is the first level.
  auto nested = [](int arrays) {
    std::string v(static_cast<size_t>(arrays), '[');
    v += std::string(static_cast<size_t>(arrays), ']');
    std::string t = kTaskBase.dump();
    t.pop_back();
    return t + ",\"x\":" + v + "}";
  };
  // The object and 127 arrays make exactly 128 levels, the deepest text that still reads.
  EXPECT_EQ(from_text<Task>(nested(127)), "ok");
  const std::string deep = nested(128);
  // Dropping the brace and adding the comma, the quoted key and the colon leaves dump().size() + 4
  // bytes before the first bracket. The 128th bracket opens level 129 and is where the reader
  // stops.
  EXPECT_EQ(from_text<Task>(deep), "recursion limit exceeded at line 1 column " +
                                       std::to_string(kTaskBase.dump().size() + 4 + 128));
  EXPECT_TRUE(parse_json_text(std::string(128, '[') + std::string(128, ']')));
  // The brackets are never closed, yet the depth is reported and not the end of input: the limit
  // is checked as a bracket opens.
  auto too_deep = parse_json_text(std::string(129, '['));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(parse_json_text(std::string(1'000'000, '[')));
}

TEST(Lists, ListsOfRecordsReadWriteAndStopWhenTooDeep) {
  // The second child is written as an array, which a record also accepts: its values are taken in
  // the order of the field table, name and then children.
  auto tree = read_text<Node>(R"({"name":"a","children":[{"name":"b","children":[]},)"
                              R"(["c",[]]]})");
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_EQ(tree->children.size(), 2u);
  EXPECT_EQ(tree->children[1].name, "c");
  std::string out;
  write_record(*tree, out);
  // Whatever form a child was read from, it is written as an object with its keys in table order.
  EXPECT_EQ(out, R"({"name":"a","children":[{"name":"b","children":[]},)"
                 R"({"name":"c","children":[]}]})");
  EXPECT_EQ(*read_value<Node>(json::parse(out)), *tree);
  EXPECT_EQ(from_value<Node>(json::parse(R"({"name":"a","children":{}})")),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(from_value<Node>(json::parse(R"({"name":"a","children":[5]})")),
            "invalid type: integer `5`, expected struct Node");

  // Wraps a leaf depth times, so the result holds depth + 1 nodes, each an object with a list
  // inside.
  auto chain = [](int depth) {
    json node = {{"name", "leaf"}, {"children", json::array()}};
    // json::array is spelled out so that the children are a list of one node; bare braces around a
    // single value leave room for another reading.
    for (int i = 0; i < depth; ++i) node = {{"name", "n"}, {"children", json::array({node})}};
    return node;
  };
  // Every level takes a frame for its object and one for its list: a chain
  // of 15 fills all 32.
  EXPECT_EQ(from_value<Node>(chain(15)), "ok");
  EXPECT_EQ(from_value<Node>(chain(16)), "recursion limit exceeded");
  // The text reader allows more than the value reader: 64 nodes of two levels each come to exactly
  // 128, and one node more makes 130.
  EXPECT_EQ(from_text<Node>(chain(63).dump()), "ok");
  // The first 24 characters are the message without its position, which the test leaves open.
  EXPECT_EQ(from_text<Node>(chain(64).dump()).substr(0, 24), "recursion limit exceeded");
}

TEST(TextForm, FreeValuesParseLikeTheJsonLibrary) {
  const std::string text =
      R"({"a":[1,-2,3.5,true,false,null,"s",{"b":{}}],"c":18446744073709551615,"d":"\u00e9",)"
      R"("a2":[],"e":-9223372036854775808,"a":"last wins"})";
  auto ours = parse_json_text(text);
  ASSERT_TRUE(ours) << ours.error().text();
  EXPECT_EQ(*ours, json::parse(text));
  // The comparison above treats 1 and 1.0 as equal; the dumped texts tell them apart, so this also
  // checks that numbers keep their kind.
  EXPECT_EQ(ours->dump(), json::parse(text).dump());
}

TEST(Writer, TextsAreEscapedAsTheWriterConventionSays) {
  std::string out;
  write_json_string("\"\\\b\t\n\f\r\x01\x1f\x7f/é", out);
  EXPECT_EQ(out, R"("\"\\\b\t\n\f\r\u0001\u001f)"
                 "\x7f/é\"");
}

}  // namespace
}  // namespace velquin::records

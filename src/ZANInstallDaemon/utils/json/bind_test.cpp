/*
 * Runs BindJSON on small JSON bodies and checks either the members it filled or the text of its
 * error. The record types here say through their VisitFields overloads which key belongs to which
 * member. Most behaviour sits in one table of cases, each bound into a fresh Probe. The separate
 * tests cover what a table row shows badly: the wording of syntax errors, the nesting bound, key
 * order in large objects, and the daemon's own disk list.
 */
#include "utils/json/bind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "model/installModel.h"

namespace zan::json {
namespace {

using ::testing::HasSubstr;

struct Item {
  std::string Name;
  std::int64_t Count = 0;
};
// Has to stay in the namespace of Item, since the binder finds it by argument-dependent lookup.
// The strings are the keys a body uses, so "count" fills Count.
template <class V>
void VisitFields(V&& v, Item& r) {
  v("name", r.Name);
  v("count", r.Count);
}

// Has a member for each kind of target the cases need, so that a mismatch message can name the
// field and its type.
struct Probe {
  std::string Device;
  // Narrow on purpose: 127 and -128 are the last values that fit, and 128 and -129 must be refused
  // instead of wrapping.
  std::int8_t Small = 0;
  std::int64_t Size = 0;
  std::uint8_t Unsigned = 0;
  bool Flag = false;
  double Ratio = 0;
  // The optional tells a missing or null list from an empty one, which the plain vector below
  // cannot.
  std::optional<std::vector<Item>> Items;
  std::vector<Item> List;
  Item Nested;
};
template <class V>
void VisitFields(V&& v, Probe& r) {
  v("device", r.Device);
  v("small", r.Small);
  v("size", r.Size);
  v("unsigned", r.Unsigned);
  v("flag", r.Flag);
  v("ratio", r.Ratio);
  v("items", r.Items);
  v("list", r.List);
  v("nested", r.Nested);
}

// A row may set both error and check: the check then looks at what a failed bind still wrote, as
// LaterMembersStillSetAfterMismatch does.
struct Case {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  const char* body;
  const char* error;  // substring of the expected error, nullptr for success
  std::function<void(const Probe&)> check;
};

class BindTable : public ::testing::TestWithParam<Case> {};

TEST_P(BindTable, Binds) {
  const Case& c = GetParam();
  Probe p;
  p.Device = "preset";  // shows what a key leaves alone
  const Status s = BindJSON(c.body, p);
  if (c.error == nullptr) {
    // Stops here on failure, so the check never judges a record from a bind that was meant to
    // succeed but did not.
    ASSERT_TRUE(s.has_value()) << s.error().message();
  } else {
    // Ends the test before error() is read from a status that holds none.
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
  }
  // Runs after success and after an expected error alike; a nullptr in the row makes an empty
  // function, which is skipped.
  if (c.check) c.check(p);
}

// The rows go from key matching through scalar ranges and lists to malformed text. BeyondUint64
// uses 2^64, one more than the largest unsigned 64-bit value, so the number cannot reach the
// binder as an integer at all. The lambda at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindTable,
    ::testing::Values(
        Case{"ExactKey", R"({"device":"sda"})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Device, "sda"); }},
        Case{"KeyInCapitals", R"({"DEVICE":"sdb"})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Device, "sdb"); }},
        Case{"CapitalisedKey", R"({"Size":7})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Size, 7); }},
        Case{"LaterKeyWinsAcrossSpellings", R"({"device":"a","Device":"b"})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Device, "b"); }},
        Case{"DuplicateKeyLastWins", R"({"size":1,"size":2})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Size, 2); }},
        Case{"UnknownKeysIgnored", R"({"other":{"x":[1,2]},"size":3})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Size, 3); }},
        Case{"MissingKeysLeaveMembers", R"({})", nullptr,
             [](const Probe& p) {
               // An empty object must leave each kind of member alone: the preset string, the zero
               // number and the optional without a value.
               EXPECT_EQ(p.Device, "preset");
               EXPECT_EQ(p.Size, 0);
               EXPECT_FALSE(p.Items.has_value());
             }},
        Case{"NullLeavesScalar", R"({"device":null})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Device, "preset"); }},
        Case{"StringIntoNumber", R"({"size":"12"})",
             "json: cannot decode string into field size of type int64", nullptr},
        Case{"NumberIntoString", R"({"device":5})",
             "cannot decode number 5 into field device of type string", nullptr},
        Case{"NumberIntoBool", R"({"flag":1})", "into field flag of type bool", nullptr},
        Case{"Int8Max", R"({"small":127})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Small, 127); }},
        Case{"Int8Min", R"({"small":-128})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Small, -128); }},
        Case{"Int8AboveRange", R"({"small":128})",
             "cannot decode number 128 into field small of type int8", nullptr},
        Case{"Int8BelowRange", R"({"small":-129})", "number -129 into field small of type int8",
             nullptr},
        Case{"NegativeIntoUnsigned", R"({"unsigned":-1})", "into field unsigned of type uint8",
             nullptr},
        Case{"FractionIntoInteger", R"({"size":1.5})", "number 1.5 into field size of type int64",
             nullptr},
        Case{"BeyondUint64", R"({"size":18446744073709551616})", "into field size of type int64",
             nullptr},
        Case{"IntegerIntoDouble", R"({"ratio":2})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Ratio, 2.0); }},
        Case{"OptionalListFilled", R"({"items":[{"NAME":"a","count":2}]})", nullptr,
             [](const Probe& p) {
               // The assertions come first because reading an empty optional or indexing past the
               // end of the vector is undefined. The key "NAME" shows that case is ignored inside
               // list elements too.
               ASSERT_TRUE(p.Items.has_value());
               ASSERT_EQ(p.Items->size(), 1u);
               EXPECT_EQ((*p.Items)[0].Name, "a");
               EXPECT_EQ((*p.Items)[0].Count, 2);
             }},
        Case{"OptionalListEmptyIsPresent", R"({"items":[]})", nullptr,
             [](const Probe& p) {
               // An empty array gives an optional that holds a vector of no elements; the null in
               // the next case gives no vector.
               ASSERT_TRUE(p.Items.has_value());
               EXPECT_TRUE(p.Items->empty());
             }},
        Case{"OptionalListNullIsAbsent", R"({"items":null})", nullptr,
             [](const Probe& p) { EXPECT_FALSE(p.Items.has_value()); }},
        Case{"PlainList", R"({"list":[{"name":"x"},{"name":"y"}]})", nullptr,
             [](const Probe& p) {
               // Guards the unchecked index 1 below.
               ASSERT_EQ(p.List.size(), 2u);
               EXPECT_EQ(p.List[1].Name, "y");
             }},
        Case{"ObjectIntoList", R"({"list":{"name":"x"}})",
             "cannot decode object into field list of type array", nullptr},
        Case{"MismatchInsideListNamesThePlace", R"({"items":[{"name":"a"},{"name":3}]})",
             "into field items[1].name of type string", nullptr},
        Case{"NestedRecord", R"({"nested":{"Count":9}})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Nested.Count, 9); }},
        Case{"LaterMembersStillSetAfterMismatch", R"({"size":"x","device":"after"})", "field size",
             [](const Probe& p) { EXPECT_EQ(p.Device, "after"); }},
        Case{"EmptyBody", "", "EOF", nullptr}, Case{"OnlyWhiteSpace", " \r\n\t", "EOF", nullptr},
        Case{"TrailingGarbageIgnored", R"({"device":"a"} trailing {garbage)", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Device, "a"); }},
        Case{"SecondValueIgnored", R"({"size":1}{"size":2})", nullptr,
             [](const Probe& p) { EXPECT_EQ(p.Size, 1); }},
        Case{"Truncated", R"({"device":)", "json: ", nullptr},
        Case{"NotJSON", "device=sda", "json: ", nullptr},
        Case{"ArrayIntoRecord", "[1,2]", "json: cannot decode array into value of type object",
             nullptr},
        Case{"StringIntoRecord", R"("sda")", "cannot decode string into value of type object",
             nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The body lacks the colon after its key, so the parser itself fails. nlohmann starts such
// messages with a bracketed exception tag, which must not reach the caller.
TEST(BindJSON, MalformedTextDoesNotCarryTheLibraryTag) {
  Probe p;
  const Status s = BindJSON(R"({"device" "x"})", p);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("json: "));
  EXPECT_THAT(s.error().message(), ::testing::Not(HasSubstr("[json.exception")));
}

// `levels` arrays inside each other under the key "a", followed by a second member: adding that
// member copies the first one, which recursed once per level and overflowed the stack.
std::string NestedUnderA(std::size_t levels) {
  // With levels 2 the text is {"a":[[]],"size":1}.
  return R"({"a":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"size":1})";
}

// Used to build objects that open and never close: two pieces of {"k": give {"k":{"k": and so one
// more level per piece.
std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(BindJSON, NestingIsBoundedBeforeValuesAreBuilt) {
  struct Row {
    std::string body;
    bool ok;
  };
  // The outer object counts as a level. With the bound of 100 that the message below names, 99
  // arrays make exactly 100 levels and pass, while 100 arrays make 101 and fail. The rows of 70000
  // and 200000 are deep enough to exhaust a stack if handled by recursion.
  const Row rows[] = {
      {NestedUnderA(kMaxJSONDepth - 1), true},  // with the outer object: exactly the bound
      {NestedUnderA(kMaxJSONDepth), false},    {NestedUnderA(70000), false},
      {std::string(200000, '['), false},  // unterminated as well
      {Repeat(R"({"k":)", 70000), false},
  };
  for (const Row& r : rows) {
    Probe p;
    const Status s = BindJSON(r.body, p);
    EXPECT_EQ(s.has_value(), r.ok)
        << r.body.substr(0, 40) << "... of " << r.body.size() << " bytes";
    if (r.ok) {
      // Size comes after the nested arrays in the body, so 1 here shows that reading went on past
      // them.
      EXPECT_EQ(p.Size, 1);
    } else if (r.body.size() > 2 * kMaxJSONDepth) {
      // Holds for the unterminated rows as well: the depth must be reported, not the missing end.
      // The shortest refused row has 100 brackets each way plus 15 other characters, so it also
      // passes the length condition.
      EXPECT_EQ(s.error().message(), "json: nesting deeper than 100 levels");
    }
  }
}

// A Json member takes whatever value stands under its key, without a fixed type.
struct Holder {
  Json Any;
};
template <class V>
void VisitFields(V&& v, Holder& r) {
  v("any", r.Any);
}

TEST(BindJSON, ValueMembersKeepTheirOrderAndTheLastRepeatedKey) {
  Holder h;
  // The key "z" comes twice, first with 1 and last with 2: it must keep its first place and take
  // its last value.
  const Status s = BindJSON(R"({"any":{"z":1,"a":[true,null,"x",1.5,-2,{}],"z":2}})", h);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Comparing the compact text checks the order of the keys and their values at once.
  EXPECT_EQ(h.Any.dump(), R"({"z":2,"a":[true,null,"x",1.5,-2,{}]})");
}

// An ordered_json object searches its members one by one for a key, so a wide object with a
// repeated key tests both the result and the cost of building it.
TEST(BindJSON, WideObjectsKeepEveryMemberOnce) {
  std::string body = R"({"any":{)";
  for (int i = 0; i < 20000; ++i)
    body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a trailing comma, so this repeated key completes the object; it must replace
  // the number 7 and not become member 20001.
  body += R"("k7":"again"}})";
  Holder h;
  ASSERT_TRUE(BindJSON(body, h).has_value());
  ASSERT_EQ(h.Any.size(), 20000u);
  // The size is checked first because operator[] on a non-const object would add a missing key.
  EXPECT_EQ(h.Any["k7"], "again");
  EXPECT_EQ(h.Any.items().begin().key(), "k0");
  // end() is one past the last member, hence the step back. Finding k19999 there shows that the
  // repeated k7 was not moved to the end.
  auto last = h.Any.end();
  --last;
  EXPECT_EQ(last.key(), "k19999");
}

// Uses the daemon's real record, so a key renamed in its VisitFields shows up here. The two raw
// strings join into one body.
TEST(BindJSON, FillsTheDaemonsDiskList) {
  model::DiskStatusList list;
  const Status s = BindJSON(
      R"({"diskList":[{"name":"HDD1","serial":"WD","capacity":"4000787030016","path":"/dev/sda",)"
      R"("needPartition":1,"detectedCoreSize":8192,"status":0}]})",
      list);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE(list.DiskList.has_value());
  ASSERT_EQ(list.DiskList->size(), 1u);
  const model::DiskStatus& d = list.DiskList->front();
  EXPECT_EQ(d.Name, "HDD1");
  EXPECT_EQ(d.Path, "/dev/sda");
  // The capacity travels as a string, so its digits must arrive unchanged.
  EXPECT_EQ(d.Capacity, "4000787030016");
  EXPECT_EQ(d.NeedPartition, 1);
  EXPECT_EQ(d.DetectedCoreSize, 8192);
}

// 300 is above the int8 maximum of 127. The message must lead to the place, with the list index
// and the member's key.
TEST(BindJSON, DiskStatusInt8RangeIsChecked) {
  model::DiskStatusList list;
  const Status s = BindJSON(R"({"diskList":[{"needPartition":300}]})", list);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("diskList[0].needPartition of type int8"));
}

}  // namespace
}  // namespace zan::json

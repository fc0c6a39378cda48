/*
 * Builds a schema at run time from a text-format file descriptor, parses sample texts into dynamic
 * messages and checks Marshal's exact output. The fixture's pool sits over the generated pool so
 * the schema can import the well-known types, and parse returns a fresh Sample for each text. The
 * cases cover field order, presence, defaults, number and string forms, escaping, sorted maps,
 * well-known types, indentation and the errors for bad timestamps and invalid UTF-8.
 */
#include "common/pkg/protojson/protojson.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

namespace protojson {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;
using google::protobuf::TextFormat;

// A message with every shape the writer must handle, declared with its
// field numbers out of order so declaration order shows.
constexpr const char* kSchema = R"pb(
  name: "sample.proto"
  package: "sample"
  syntax: "proto3"
  dependency: "google/protobuf/timestamp.proto"
  dependency: "google/protobuf/struct.proto"
  message_type {
    name: "Inner"
    field { name: "label" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
  }
  message_type {
    name: "Sample"
    field { name: "zeta" number: 9 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "count" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL }
    field { name: "big" number: 2 type: TYPE_INT64 label: LABEL_OPTIONAL }
    field { name: "flag" number: 3 type: TYPE_BOOL label: LABEL_OPTIONAL }
    field { name: "ratio" number: 4 type: TYPE_DOUBLE label: LABEL_OPTIONAL }
    field { name: "kind" number: 5 type: TYPE_ENUM type_name: ".sample.Kind" label: LABEL_OPTIONAL }
    field { name: "blob" number: 6 type: TYPE_BYTES label: LABEL_OPTIONAL }
    field { name: "tags" number: 7 type: TYPE_STRING label: LABEL_REPEATED }
    field {
      name: "inner"
      number: 8
      type: TYPE_MESSAGE
      type_name: ".sample.Inner"
      label: LABEL_OPTIONAL
    }
    field {
      name: "station_id"
      number: 10
      type: TYPE_STRING
      label: LABEL_OPTIONAL
      json_name: "applianceId"
    }
    field {
      name: "opt_num"
      number: 11
      type: TYPE_UINT32
      label: LABEL_OPTIONAL
      proto3_optional: true
      oneof_index: 1
    }
    field {
      name: "opt_flag"
      number: 12
      type: TYPE_BOOL
      label: LABEL_OPTIONAL
      proto3_optional: true
      oneof_index: 2
    }
    field { name: "text_choice" number: 13 type: TYPE_STRING label: LABEL_OPTIONAL oneof_index: 0 }
    field { name: "num_choice" number: 14 type: TYPE_INT32 label: LABEL_OPTIONAL oneof_index: 0 }
    field {
      name: "counts"
      number: 15
      type: TYPE_MESSAGE
      type_name: ".sample.Sample.CountsEntry"
      label: LABEL_REPEATED
    }
    field {
      name: "at"
      number: 16
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Timestamp"
      label: LABEL_OPTIONAL
    }
    field {
      name: "info"
      number: 17
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Struct"
      label: LABEL_OPTIONAL
    }
    field {
      name: "items"
      number: 18
      type: TYPE_MESSAGE
      type_name: ".sample.Inner"
      label: LABEL_REPEATED
    }
    nested_type {
      name: "CountsEntry"
      field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_INT64 label: LABEL_OPTIONAL }
      options { map_entry: true }
    }
    oneof_decl { name: "choice" }
    oneof_decl { name: "_opt_num" }
    oneof_decl { name: "_opt_flag" }
  }
  enum_type {
    name: "Kind"
    value { name: "KIND_UNSPECIFIED" number: 0 }
    value { name: "KIND_DONE" number: 3 }
  }
)pb";

class ProtoJSON : public ::testing::Test {
 protected:
  void SetUp() override {
    google::protobuf::Timestamp::descriptor();  // registers the well-known files
    google::protobuf::Struct::descriptor();
    FileDescriptorProto file;
    ASSERT_TRUE(TextFormat::ParseFromString(kSchema, &file));
    // BuildFile returns null when a dependency or type name does not resolve, so a schema mistake
    // stops the fixture here.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    sample_ = pool_.FindMessageTypeByName("sample.Sample");
  }

  std::unique_ptr<Message> parse(const std::string& text) {
    // Each message comes from the dynamic factory's prototype, so it reflects the run-time schema.
    std::unique_ptr<Message> m(factory_.GetPrototype(sample_)->New());
    EXPECT_TRUE(TextFormat::ParseFromString(text, m.get())) << text;
    return m;
  }

  // The pool falls back to the generated pool, which is how ".google.protobuf.Timestamp" and
  // ".google.protobuf.Struct" resolve.
  DescriptorPool pool_{DescriptorPool::generated_pool()};
  // factory_ is declared after pool_, so it is built after and destroyed before the pool it points
  // to.
  DynamicMessageFactory factory_{&pool_};
  const google::protobuf::Descriptor* sample_ = nullptr;
};

TEST_F(ProtoJSON, CompactCases) {
  // With emitDefaults every field without presence appears: int64 as "0", the enum by its first
  // value's name, bytes and strings as "", an empty list and map; inner, at, info, the oneof and
  // the optionals do not.
  const std::string defaults =
      R"("zeta":"","count":0,"big":"0","flag":false,"ratio":0,"kind":"KIND_UNSPECIFIED","blob":"",)"
      R"("tags":[],"applianceId":"","counts":{},"items":[])";
  // Each case sets emitDefaults while indent stays off, so every expected text is one compact
  // line.
  struct Case {
    const char* name;
    std::string text;
    bool emitDefaults;
    std::string want;
  } cases[] = {
      {"empty with defaults", "", true, "{" + defaults + "}"},
      {"empty without defaults", "", false, "{}"},
      {"optional set to zero and false", "opt_num: 0 opt_flag: false", false,
       R"({"optNum":0,"optFlag":false})"},
      {"oneof holding zero", "num_choice: 0", false, R"({"numChoice":0})"},
      {"oneof text", "text_choice: 'x'", false, R"({"textChoice":"x"})"},
      {"declaration order", "count: 2 zeta: 'z'", false, R"({"zeta":"z","count":2})"},
      {"int64 as string", "big: -9007199254740993", false, R"({"big":"-9007199254740993"})"},
      {"enum name and unknown number", "kind: KIND_DONE", false, R"({"kind":"KIND_DONE"})"},
      {"bytes", "blob: 'hi!?'", false, R"({"blob":"aGkhPw=="})"},
      {"json rename", "station_id: 'a1'", false, R"({"applianceId":"a1"})"},
      {"no html escaping", "zeta: '<&>\"\\\\\\n'", false, R"({"zeta":"<&>\"\\\n"})"},
      {"C1 controls escaped, other characters as they are",
       R"(zeta: "\302\233" "2J\302\205\302\240\303\251" tags: "\302\237")", false,
       "{\"zeta\":\"\\u009b2J\\u0085\u00a0\u00e9\",\"tags\":[\"\\u009f\"]}"},
      {"C1 controls in map keys and struct texts",
       R"(counts { key: "\302\233" value: 1 } info { fields { key: "k\302\200" value { string_value: "\302\210" } } })",
       false, R"({"counts":{"\u009b":"1"},"info":{"k\u0080":"\u0088"}})"},
      {"map keys sorted", "counts { key: 'b' value: 2 } counts { key: 'a' value: 1 }", false,
       R"({"counts":{"a":"1","b":"2"}})"},
      {"doubles", "ratio: 1e6", false, R"({"ratio":1000000})"},
      {"small double", "ratio: 1e-7", false, R"({"ratio":1e-7})"},
      {"tiny border", "ratio: 0.000001", false, R"({"ratio":0.000001})"},
      {"huge double", "ratio: 1e21", false, R"({"ratio":1e+21})"},
      {"fraction", "ratio: 0.1", false, R"({"ratio":0.1})"},
      {"nested message", "inner { }", false, R"({"inner":{}})"},
      {"timestamp no fraction", "at { seconds: 0 }", false, R"({"at":"1970-01-01T00:00:00Z"})"},
      {"timestamp millis", "at { seconds: 1767225600 nanos: 120000000 }", false,
       R"({"at":"2026-01-01T00:00:00.120Z"})"},
      {"timestamp micros", "at { seconds: 1 nanos: 1000 }", false,
       R"({"at":"1970-01-01T00:00:01.000001Z"})"},
      {"timestamp nanos", "at { seconds: 1 nanos: 1 }", false,
       R"({"at":"1970-01-01T00:00:01.000000001Z"})"},
      {"struct",
       R"(info { fields { key: "b" value { list_value { values { number_value: 1.5 } values { null_value: NULL_VALUE } } } } fields { key: "a" value { string_value: "x" } } })",
       false, R"({"info":{"a":"x","b":[1.5,null]}})"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.text);
    // {c.emitDefaults, false} fills Options in order, emitDefaults then indent.
    auto got = Marshal(*m, {c.emitDefaults, false});
    // ASSERT stops at the first failing case, since *got would then hold no text.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(ProtoJSON, UnknownEnumNumberIsDigits) {
  auto m = parse("");
  // Setting 9 through reflection gives the open enum a number with no declared name.
  m->GetReflection()->SetEnumValue(m.get(), sample_->FindFieldByName("kind"), 9);
  auto got = Marshal(*m, {false, false});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"kind":9})");
}

TEST_F(ProtoJSON, Indented) {
  // items { } adds one empty Inner, which prints as "{}" on its own indented line.
  auto m = parse("count: 1 tags: 'a' tags: 'b' inner { label: 'x' } items { }");
  auto got = Marshal(*m, {false, true});
  ASSERT_TRUE(got.ok());
  // The expected text has no trailing newline, and each closing bracket returns to its parent's
  // indent.
  EXPECT_EQ(*got,
            "{\n"
            "  \"count\": 1,\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"label\": \"x\"\n"
            "  },\n"
            "  \"items\": [\n"
            "    {}\n"
            "  ]\n"
            "}");
}

TEST_F(ProtoJSON, Failures) {
  // 253402300800 is one second past the largest accepted seconds value.
  auto m = parse("at { seconds: 253402300800 }");
  // Default Options are used here: defaults emitted, no indent.
  auto got = Marshal(*m);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid google.protobuf.Timestamp value");

  // Texts that are not UTF-8: a bad byte, cut short, overlong, a
  // surrogate, beyond U+10FFFF.
  for (const std::string bad :
       {"\xff", "ok\xe6\x97", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    // Each bad text gets a fresh message, so only zeta carries the invalid bytes.
    m = parse("");
    m->GetReflection()->SetString(m.get(), sample_->FindFieldByName("zeta"), bad);
    got = Marshal(*m);
    ASSERT_FALSE(got.ok()) << testing::PrintToString(bad);
    // The error names the field by its full name.
    EXPECT_EQ(got.error().text(), "field sample.Sample.zeta contains invalid UTF-8");
  }
  m = parse("");
  // A valid four-byte text must still be accepted.
  m->GetReflection()->SetString(m.get(), sample_->FindFieldByName("zeta"), "\xf4\x8f\xbf\xbf");
  EXPECT_TRUE(Marshal(*m).ok());
}

}  // namespace
}  // namespace protojson

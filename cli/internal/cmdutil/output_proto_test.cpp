/*
 * Tests the protobuf JSON writers: a list of Struct messages passed through the template overload,
 * an empty list, the compact line, and a Timestamp with negative nanos whose marshal error comes
 * back wrapped with nothing written.
 */
#include "cli/internal/cmdutil/output_proto.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tavrik {
namespace {

google::protobuf::Struct object(const std::string& key, double v) {
  google::protobuf::Struct s;
  (*s.mutable_fields())[key].set_number_value(v);
  return s;
}

TEST(ProtoOutput, ListAndLine) {
  std::vector<google::protobuf::Struct> items = {object("a", 1), object("b<&>", 1e-7)};
  std::ostringstream out;
  ASSERT_FALSE(writeProtoListJSON(out, items));
  // The "<&>" key stays unescaped and 1e-7 keeps its exponent form.
  EXPECT_EQ(out.str(), "[\n  {\n    \"a\": 1\n  },\n  {\n    \"b<&>\": 1e-7\n  }\n]\n");

  std::ostringstream empty;
  ASSERT_FALSE(writeProtoListJSON(empty, std::vector<google::protobuf::Struct>{}));
  EXPECT_EQ(empty.str(), "[]\n");

  auto line = protoJSONLine(items[0]);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "{\"a\":1}");
}

TEST(ProtoOutput, EncodingFailureIsWrapped) {
  google::protobuf::Timestamp bad;
  bad.set_nanos(-1);
  std::ostringstream out;
  auto err = writeProtoJSON(out, bad);
  ASSERT_TRUE(err);
  // Nothing reaches the stream because the marshal fails before the write.
  EXPECT_EQ(err.text(), "marshal json: invalid google.protobuf.Timestamp value");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tavrik

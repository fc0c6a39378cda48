/*
 * Turns a recorded gRPC call into one line of text: the last segment of the method path, then the
 * first request message, decoded through the generated descriptor pool and printed in single-line
 * text format. callTexts applies this to each call from a starting index on.
 */
#include "testing/call_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <memory>

#include "proto/generated_pool.h"

namespace testkit {

std::string callText(const RecordedCall& call) {
  namespace pb = google::protobuf;
  const std::string& path = call.info.method;
  const size_t slash = path.rfind('/');
  std::string name = path.substr(slash + 1);
  // The path has the form "/pkg.Service/Method", so "/a.S/Get" gives slash 4, the service "a.S"
  // and the lookup name "a.S.Get".
  const pb::MethodDescriptor* method = tavrik::proto::generatedPool()->FindMethodByName(
      path.substr(1, slash - 1) + "." + name);
  // A method the pool does not know, or a call with no request, prints as the short name alone.
  if (method == nullptr || call.requests.empty()) return name;
  std::unique_ptr<pb::Message> req(
      pb::MessageFactory::generated_factory()->GetPrototype(method->input_type())->New());
  EXPECT_TRUE(req->ParseFromString(call.requests[0])) << path;
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(*req, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? name : name + " " + text;
}

std::vector<std::string> callTexts(const std::vector<RecordedCall>& calls, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < calls.size(); ++i) out.push_back(callText(calls[i]));
  return out;
}

}  // namespace testkit

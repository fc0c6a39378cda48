/*
 * Turns protobuf messages into JSON text with protojson and writes it to a stream. Every marshal
 * or write failure comes back prefixed with "marshal json: ". A message becomes either a compact
 * line or an indented block; the two calls differ only in the second option passed to protojson. A
 * list is built whole in one string before anything is written.
 */
#include "cli/internal/cmdutil/output_proto.h"

#include <ostream>

#include "common/pkg/protojson/protojson.h"

namespace tavrik {

namespace {

errs::Error marshalError(const errs::Error& e) { return errs::Wrap("marshal json: ", e); }

// Flushing first makes a failed write show in the stream state now, not at some later flush.
errs::Error written(std::ostream& w) {
  w.flush();
  if (!w) return marshalError(errs::New("write failed"));
  return {};
}

}  // namespace

errs::Result<std::string> protoJSONLine(const google::protobuf::Message& m, bool emitDefaults) {
  auto json = protojson::Marshal(m, {emitDefaults, false});
  if (!json) return marshalError(json.error());
  return json;
}

errs::Error writeProtoJSON(std::ostream& w, const google::protobuf::Message& m, bool emitDefaults) {
  auto json = protojson::Marshal(m, {emitDefaults, true});
  if (!json) return marshalError(json.error());
  w << *json << "\n";
  return written(w);
}

errs::Error writeProtoListJSON(std::ostream& w,
                               const std::vector<const google::protobuf::Message*>& list) {
  if (list.empty()) {
    w << "[]\n";
    return written(w);
  }
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // Every element is marshalled first, so a failure on any of them returns before the stream is
    // touched.
    auto json = protojson::Marshal(*list[i], {true, true});
    if (!json) return marshalError(json.error());
    out += i == 0 ? "\n  " : ",\n  ";
    // A blank pair after each line break shifts the element one level in. For example, "{\n
    // \"a\": 1\n}" becomes "{\n    \"a\": 1\n  }" after the leading "\n  ".
    for (char c : *json) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  out += "\n]\n";
  w << out;
  return written(w);
}

}  // namespace tavrik

// YAML read into node trees that keep what a validator needs and a mapping
// reader throws away: each node's kind, line and resolved tag, repeated
// mapping keys, and aliases as links to their anchors. yaml-cpp does the
// parsing; the tree is built from its events.
//
//   yamltree::Stream in(text);
//   auto doc = in.next();            // error: a syntax error
//   if (doc.ok() && *doc) walk((*doc)->root());
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/errs/errs.h"

namespace yamltree {

enum class Kind { kDocument, kMapping, kSequence, kScalar, kAlias };

// Tags in their short form, as validators compare them.
inline constexpr std::string_view kStr = "!!str";
inline constexpr std::string_view kNull = "!!null";
inline constexpr std::string_view kBool = "!!bool";
inline constexpr std::string_view kInt = "!!int";
inline constexpr std::string_view kFloat = "!!float";
inline constexpr std::string_view kTimestamp = "!!timestamp";
inline constexpr std::string_view kMerge = "!!merge";
inline constexpr std::string_view kMap = "!!map";
inline constexpr std::string_view kSeq = "!!seq";

struct Node {
  Kind kind = Kind::kScalar;
  // Resolved by the YAML 1.2 core schema unless the document gives one;
  // "tag:yaml.org,2002:x" is written "!!x".
  std::string tag;
  std::string value;  // a scalar's text as written, after unquoting
  int line = 0;       // from 1
  int column = 0;     // from 1
  // A document: its one node. A mapping: key, value, key, value, ... in
  // document order, repeated keys included. A sequence: its items.
  std::vector<const Node*> children;
  const Node* target = nullptr;  // an alias: the node its anchor names

  bool isScalar(std::string_view t) const { return kind == Kind::kScalar && tag == t; }
};

// The node itself, or for an alias the node it names.
const Node* deref(const Node* n);

// The tag the core schema gives a plain scalar: "!!null" for "", "~" and
// null, "!!bool" for true and false (three spellings each), "!!int",
// "!!float" or "!!timestamp" for numbers and dates, "!!merge" for "<<",
// else "!!str".
std::string resolvePlain(std::string_view text);

// One document's nodes, owned together.
class Document {
 public:
  const Node* root() const { return &nodes_.front(); }  // the document node

 private:
  friend class Builder;
  friend class Stream;
  std::deque<Node> nodes_;
};

// The documents of one text, read one after another.
class Stream {
 public:
  explicit Stream(std::string_view text);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next document; none (nullptr) at the end of the stream. A syntax
  // error fails with the reader's description ("line 3, column 7: ...");
  // after one, the stream is at its end. Besides yaml-cpp's own checks it
  // refuses text that is not UTF-8, an alias inside the node its anchor
  // names, and aliases that would expand a document past a million nodes.
  errs::Result<std::unique_ptr<Document>> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yamltree

// YAML written from a node tree, as the runbook commands show manifests:
// block style, two blanks of indentation per level, list items indented
// under their key, no line folding and no document marker. A text is
// quoted only where reading it back would give something else, so the
// texts of a tree (outside text included) can never change its structure;
// control characters are written as escapes, never as they are.
//
//   yamltree::OutNode doc = yamltree::OutNode::mapping();
//   doc.add("image", yamltree::OutNode::str("ubuntu:26.04"));
//   doc.add("inputs", yamltree::OutNode::mapping()).add("PORT", ..., "a comment");
//   auto text = yamltree::write(doc);  // "image: ubuntu:26.04\ninputs: ..."
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/yamltree/yamltree.h"
#include "common/pkg/errs/errs.h"

namespace yamltree {

// A node to write. Scalars carry their tag: a text (kStr) is quoted when it
// would read back as another type, a value of another tag is written plain
// and must read back as that tag.
struct OutNode {
  Kind kind = Kind::kScalar;
  std::string tag = std::string(kStr);
  std::string value;
  // A mapping key's line comment: on the key's line, after the colon.
  std::string comment;
  // A mapping: key, value, key, value, ...; a sequence: its items.
  std::vector<OutNode> children;

  static OutNode str(std::string_view text);
  static OutNode boolean(bool v);
  // A scalar of another type, as the text reads: tagged("30", kInt).
  static OutNode tagged(std::string_view text, std::string_view tag);
  static OutNode mapping();
  static OutNode sequence();

  // Appends key: value to a mapping and gives the value's node, valid until
  // the mapping's next add.
  OutNode& add(std::string_view key, OutNode value, std::string_view keyComment = "");
  // Appends an item to a sequence.
  void push(OutNode item);
};

// A tree read by Stream as a tree to write: aliases expanded, a document
// as its one node, the styles it was written in dropped.
OutNode toOutNode(const Node* n);

// The document's text, ending with a line break. Fails for a mapping with
// a key but no value, a key that is not a scalar, or a scalar whose tag
// its text does not read back as.
errs::Result<std::string> write(const OutNode& root);

}  // namespace yamltree

/*
 * Turns a stored runbook record into a YAML tree in the manifest's layout and writes it out.
 * legacyManifestYAML lays out the top-level keys and calls legacyInputNode for each input, which
 * uses sourceNode for a repository source. A key is added only when the record gives it a value,
 * with two exceptions. The container image falls back to the default image, and every input gets a
 * type.
 */
#include "cli/internal/runbookmanifest/legacy_yaml.h"

#include "cli/internal/runbookmanifest/runbookmanifest.h"
#include "tavrik/v1/types.pb.h"

namespace runbookmanifest {

namespace {

namespace v1 = tavrik::v1;
using yamltree::OutNode;

// Unspecified and any value not listed, even one outside the enum, is written as string.
std::string inputTypeWord(v1::RunbookInputType type) {
  switch (type) {
    case v1::RUNBOOK_INPUT_TYPE_INTEGER:
      return "integer";
    case v1::RUNBOOK_INPUT_TYPE_ENUM:
      return "enum";
    case v1::RUNBOOK_INPUT_TYPE_FILE:
      return "file";
    default:
      return "string";
  }
}

template <class Repeated>
OutNode textList(const Repeated& items) {
  OutNode list = OutNode::sequence();
  for (const auto& item : items) list.push(OutNode::str(item));
  return list;
}

// The stored patterns are regular expressions, so they go under regex,
// never glob.
OutNode sourceNode(const v1::RunbookInputSource& src) {
  // A source with neither kind yields an empty mapping, and its repository URL is not written.
  OutNode node = OutNode::mapping();
  if (src.has_actions()) {
    const auto& f = src.actions();
    node.add("kind", OutNode::str("github-action"));
    node.add("url", OutNode::str(src.repository_url()));
    node.add("workflow", OutNode::str(f.workflow()));
    // branch is written even when empty, while prereleases below appears only when true.
    node.add("branch", OutNode::str(f.branch()));
    node.add("regex", OutNode::str(f.artifact_pattern()));
  } else if (src.has_release()) {
    const auto& f = src.release();
    node.add("kind", OutNode::str("github-release"));
    node.add("url", OutNode::str(src.repository_url()));
    node.add("regex", OutNode::str(f.asset_pattern()));
    if (f.show_prereleases()) node.add("prereleases", OutNode::boolean(true));
  }
  return node;
}

}  // namespace

OutNode legacyInputNode(const v1::RunbookInput& in) {
  OutNode node = OutNode::mapping();
  if (!in.name().empty()) node.add("name", OutNode::str(in.name()));
  if (!in.description().empty()) node.add("description", OutNode::str(in.description()));
  node.add("type", OutNode::str(inputTypeWord(in.type())));
  if (in.required()) node.add("required", OutNode::boolean(true));
  if (!in.enum_values().empty()) node.add("values", textList(in.enum_values()));
  if (!in.default_value().empty()) node.add("default", OutNode::str(in.default_value()));
  if (in.has_source()) node.add("source", sourceNode(in.source()));
  return node;
}

errs::Result<std::string> legacyManifestYAML(const v1::Runbook& rb) {
  OutNode doc = OutNode::mapping();
  if (!rb.name().empty()) doc.add("name", OutNode::str(rb.name()));
  if (!rb.description().empty()) doc.add("description", OutNode::str(rb.description()));
  // add hands back the child as it sits in doc, so image and privileged land inside container.
  OutNode& container = doc.add("container", OutNode::mapping());
  container.add("image", OutNode::str(rb.image().empty() ? kDefaultImage : rb.image()));
  if (rb.privileged()) container.add("privileged", OutNode::boolean(true));
  if (!rb.included_secret_keys().empty()) {
    doc.add("secrets", textList(rb.included_secret_keys()));
  }
  if (!rb.inputs().empty()) {
    OutNode& inputs = doc.add("inputs", OutNode::mapping());
    for (const auto& in : rb.inputs()) {
      // This note follows the input's key. It stays empty without a stored default file, and that
      // file has no key of its own.
      std::string comment;
      if (in.has_default_file()) {
        comment = "stored default file " + in.default_file().filename() + " (sha256 " +
                  in.default_file().sha256() + ")";
      }
      // Inputs keep the record's order.
      inputs.add(in.key(), legacyInputNode(in), comment);
    }
  }
  if (!rb.entry_point().empty()) doc.add("command", OutNode::str(rb.entry_point()));
  auto text = yamltree::write(doc);
  if (!text) return errs::Wrap("render manifest: ", text.error());
  return text;
}

}  // namespace runbookmanifest

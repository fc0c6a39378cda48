// A runbook made before bundles, shown as the manifest that would declare
// it: its stored definition written with the manifest's keys, so that it
// reads like any other manifest.
//
//   auto text = runbookmanifest::legacyManifestYAML(resp.runbook());
//   if (text) out << *text;
#pragma once

#include <string>

#include "cli/internal/yamltree/writer.h"
#include "common/pkg/errs/errs.h"

namespace tavrik::v1 {
class Runbook;
class RunbookInput;
}  // namespace tavrik::v1

namespace runbookmanifest {

// The YAML text, ending with a line break; fails with "render manifest: %w".
errs::Result<std::string> legacyManifestYAML(const tavrik::v1::Runbook& rb);

// The mapping of one input: name, description, type, required, values,
// default and source, each only where it says something.
yamltree::OutNode legacyInputNode(const tavrik::v1::RunbookInput& in);

}  // namespace runbookmanifest

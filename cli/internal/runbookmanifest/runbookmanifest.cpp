/*
 * Turns the text of one runbook manifest into a Manifest, or into a list of every problem found in
 * it. Parse reads the YAML stream and insists on exactly one readable document. It hands that
 * document's root node to a Walk, which descends through root, container, secrets, requirement,
 * partRequirement, input, inputDefault and source, filling the Manifest as it goes. Each bad node
 * adds an Error and the walk carries on, so one run reports all problems. Any recorded error makes
 * Parse return the errors and drop the Manifest. Proto and the Manifest helpers convert accepted
 * inputs into tavrik::v1 messages.
 */
#include "cli/internal/runbookmanifest/runbookmanifest.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include "cli/internal/sourcerepo/sourcerepo.h"
#include "cli/internal/yamltree/yamltree.h"
#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/types.pb.h"

namespace runbookmanifest {

namespace {

using yamltree::deref;
using yamltree::Kind;
using yamltree::Node;

// The keys each mapping accepts. fields() reports any other key and quotes the list, joined in
// this order, in its message.
const std::vector<std::string> kRootKeys = {"name",      "description", "labels",
                                            "container", "secrets",     "requires",
                                            "inputs",    "files",       "command"};
const std::vector<std::string> kContainerKeys = {"image", "privileged"};
const std::vector<std::string> kRequirementKeys = {"part", "peripheral", "with"};
// A nested `with` entry takes only part and with, never peripheral, so nesting is always another
// part requirement.
const std::vector<std::string> kNestedKeys = {"part", "with"};
const std::vector<std::string> kInputKeys = {"name",    "description", "type",  "required",
                                             "default", "values",      "source"};
const std::vector<std::string> kSourceKeys = {"kind",        "url",      "glob",  "regex",
                                              "prereleases", "workflow", "branch"};

// Builds the dotted path used in error messages: join("", "name") gives "name" and join("inputs",
// "SERIAL") gives "inputs.SERIAL".
std::string join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}
// Indexes a list path, e.g. item("files", 2) gives "files[2]".
std::string item(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }
// Whitespace-only text counts as blank, so "  " fails a non-empty check just as "" does.
bool blank(std::string_view s) { return textfmt::trimSpace(s).empty(); }

// One key of a mapping as the walk sees it.
struct Entry {
  std::string key;
  // Kept so that errors about the key itself, such as unknown or misplaced keys, point at the
  // key's line rather than the value's.
  const Node* keyNode = nullptr;
  const Node* value = nullptr;  // aliases followed
  std::string childPath;
};

// The entries of a mapping by key, the first of a repeated key only.
class Fields {
 public:
  void add(Entry e) { entries_.push_back(std::move(e)); }
  // A linear scan; mappings here hold at most nine allowed keys, and entries() has already dropped
  // repeats, so the first match is the only one.
  const Entry* get(std::string_view key) const {
    for (const auto& e : entries_) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }
  bool has(std::string_view key) const { return get(key) != nullptr; }

 private:
  std::vector<Entry> entries_;
};

// Holds the state of one Parse: the errors collected so far, the IDs claimed and whether a part
// requirement has been seen. Create a fresh Walk for each manifest, because ids_ and havePart_
// carry over between calls.
class Walk {
 public:
  std::vector<Error> errors;

  void fail(const Node* n, const std::string& path, std::string message) {
    errors.push_back(Error{path, n == nullptr ? 0 : n->line, std::move(message)});
  }

  // ---- node readers: each records its problem and says whether it succeeded

  static bool isNull(const Node* n) { return n->isScalar(yamltree::kNull); }

  // YAML mapping children alternate key, value, key, value, so pair i is children[i] and
  // children[i+1]. The loop stops short of a trailing unpaired child.
  std::optional<std::vector<Entry>> entries(const Node* n, const std::string& path) {
    if (n->kind != Kind::kMapping) {
      fail(n, path, "must be a mapping");
      return std::nullopt;
    }
    std::vector<Entry> out;
    std::set<std::string> seen;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const Node* key = deref(n->children[i]);
      const Node* value = deref(n->children[i + 1]);
      // A non-string key (a number, say) is reported and skipped; the remaining keys are still
      // read.
      if (!key->isScalar(yamltree::kStr)) {
        fail(key, path, "keys must be strings");
        continue;
      }
      std::string childPath = join(path, key->value);
      // The first occurrence of a key wins. Each later repeat is reported at its own path and left
      // out of the result.
      if (!seen.insert(key->value).second) {
        fail(key, childPath, "the key is given more than once");
        continue;
      }
      out.push_back(Entry{key->value, key, value, std::move(childPath)});
    }
    return out;
  }

  // Builds on entries(): a non-mapping fails as a whole, while an unknown key is reported and
  // dropped without failing the rest.
  std::optional<Fields> fields(const Node* n, const std::string& path,
                               const std::vector<std::string>& allowed) {
    auto list = entries(n, path);
    if (!list) return std::nullopt;
    Fields out;
    for (auto& e : *list) {
      if (std::find(allowed.begin(), allowed.end(), e.key) == allowed.end()) {
        fail(e.keyNode, e.childPath,
             "unknown key; the keys here are " + textfmt::join(allowed, ", "));
        continue;
      }
      out.add(std::move(e));
    }
    return out;
  }

  // Only scalars tagged as strings pass, so an unquoted 3 or true is rejected here even though it
  // has text.
  std::optional<std::string> str(const Node* n, const std::string& path) {
    if (!n->isScalar(yamltree::kStr)) {
      fail(n, path, "must be a string");
      return std::nullopt;
    }
    return n->value;
  }

  std::optional<std::string> nonEmptyStr(const Node* n, const std::string& path) {
    auto s = str(n, path);
    if (s && blank(*s)) {
      fail(n, path, "must not be empty");
      return std::nullopt;
    }
    return s;
  }

  // Accepts only the six spellings below on a bool-tagged scalar. Any other value, including a
  // quoted "true" or a bool-tagged scalar with other text, falls through to the error.
  std::optional<bool> boolean(const Node* n, const std::string& path) {
    if (n->isScalar(yamltree::kBool)) {
      const std::string& v = n->value;
      if (v == "true" || v == "True" || v == "TRUE") return true;
      if (v == "false" || v == "False" || v == "FALSE") return false;
    }
    fail(n, path, "must be true or false");
    return std::nullopt;
  }

  // Accepts any non-null scalar and returns its text as written, so a plain 3 yields "3". Used
  // where a value may be a string, number or bool.
  std::optional<std::string> scalarText(const Node* n, const std::string& path) {
    if (n->kind != Kind::kScalar || isNull(n)) {
      fail(n, path, "must be a single value");
      return std::nullopt;
    }
    return n->value;
  }

  // Aliases are followed for each item before `each` sees it. The return value is false only when
  // the node is not a sequence.
  bool list(const Node* n, const std::string& path,
            const std::function<void(const Node* item, const std::string& path)>& each) {
    if (n->kind != Kind::kSequence) {
      fail(n, path, "must be a list");
      return false;
    }
    for (size_t i = 0; i < n->children.size(); ++i) each(deref(n->children[i]), item(path, i));
    return true;
  }

  // The accepted items; allAccepted says whether every item was.
  std::optional<std::vector<std::string>> stringList(const Node* n, const std::string& path,
                                                     bool atLeastOne, bool* allAccepted = nullptr) {
    // Blank or non-string items are reported by nonEmptyStr and left out. `all` records that some
    // item was rejected, so callers can fail even though a partial list came back.
    std::vector<std::string> out;
    bool all = true;
    if (!list(n, path, [&](const Node* it, const std::string& p) {
          if (auto s = nonEmptyStr(it, p)) {
            out.push_back(*s);
          } else {
            all = false;
          }
        })) {
      return std::nullopt;
    }
    // Set only when the node was a list; on the nullopt path above, *allAccepted is left
    // untouched.
    if (allAccepted != nullptr) *allAccepted = all;
    // Counts accepted items, so a list whose every entry was rejected also gets this message, in
    // addition to the per-item errors.
    if (atLeastOne && out.empty()) {
      fail(n, path, "must list at least one entry");
      return std::nullopt;
    }
    return out;
  }

  // ---- the manifest's keys

  void claimID(const std::string& id, const std::string& path, const Node* n) {
    // Secrets, requirement keys and input keys share one namespace. emplace keeps the first path,
    // so a clash names where the ID first appeared, e.g. "already used by secrets[0]".
    auto [it, fresh] = ids_.emplace(id, path);
    if (!fresh) {
      fail(n, path,
           "the ID " + textfmt::quote(id) + " is already used by " + it->second +
               "; requirement, input and secret IDs are unique across the manifest");
    }
  }

  void root(const Node* n, Manifest& m) {
    // Keys are looked up by name rather than in document order, so the sections are always checked
    // in the order below whatever order the file uses.
    auto f = fields(n, "", kRootKeys);
    if (!f) return;
    if (const Entry* e = f->get("name")) {
      if (auto s = nonEmptyStr(e->value, e->childPath)) m.Name = *s;
    }
    if (const Entry* e = f->get("description")) {
      if (auto s = str(e->value, e->childPath)) m.Description = *s;
    }
    if (const Entry* e = f->get("labels")) {
      if (auto l = stringList(e->value, e->childPath, false)) m.Labels = *l;
    }
    // A null `container:` leaves the defaults from the header: the default image, not privileged.
    if (const Entry* e = f->get("container"); e != nullptr && !isNull(e->value)) {
      container(*e, m.Container);
    }
    if (const Entry* e = f->get("secrets")) secrets(*e, m);
    if (const Entry* e = f->get("requires"); e != nullptr && !isNull(e->value)) {
      if (auto list = entries(e->value, e->childPath)) {
        for (const Entry& r : *list) requirement(r, m);
      }
    }
    if (const Entry* e = f->get("inputs"); e != nullptr && !isNull(e->value)) {
      if (auto list = entries(e->value, e->childPath)) {
        for (const Entry& in : *list) input(in, m);
      }
    }
    // Each path must pass CheckRepoPath; rejected entries are reported and left out, and the rest
    // are kept.
    if (const Entry* e = f->get("files")) {
      list(e->value, e->childPath, [&](const Node* it, const std::string& p) {
        if (!it->isScalar(yamltree::kStr)) return fail(it, p, "must be a string");
        if (std::string msg = CheckRepoPath(it->value); !msg.empty()) return fail(it, p, msg);
        m.Files.push_back(it->value);
      });
    }
    if (const Entry* e = f->get("command")) {
      if (auto s = nonEmptyStr(e->value, e->childPath)) m.Command = *s;
    } else {
      fail(n, "command", "required: say how the Runbook runs");
    }
  }

  void container(const Entry& e, Container& c) {
    auto f = fields(e.value, e.childPath, kContainerKeys);
    if (!f) return;
    if (const Entry* image = f->get("image")) {
      if (auto s = nonEmptyStr(image->value, image->childPath)) c.Image = *s;
    }
    if (const Entry* p = f->get("privileged")) {
      if (auto b = boolean(p->value, p->childPath)) c.Privileged = *b;
    }
  }

  void secrets(const Entry& e, Manifest& m) {
    list(e.value, e.childPath, [&](const Node* it, const std::string& p) {
      if (!it->isScalar(yamltree::kStr)) return fail(it, p, "must be a string");
      if (std::string msg = CheckManifestEnvVarName(it->value); !msg.empty()) {
        return fail(it, p, "secret " + textfmt::quote(it->value) + ": " + msg);
      }
      claimID(it->value, p, it);
      m.Secrets.push_back(it->value);
    });
  }

  // The requirement's ID is the key under `requires`. It is claimed only after the body is
  // accepted, so a malformed requirement does not also cause a duplicate-ID message.
  void requirement(const Entry& e, Manifest& m) {
    auto f = fields(e.value, e.childPath, kRequirementKeys);
    if (!f) return;
    const Entry* part = f->get("part");
    const Entry* peripheral = f->get("peripheral");
    if (part != nullptr && peripheral != nullptr) {
      return fail(e.value, e.childPath, "give part or peripheral, not both");
    }
    if (part == nullptr && peripheral == nullptr) {
      return fail(e.value, e.childPath, "a requirement needs part: or peripheral:");
    }
    Requirement r;
    r.ID = e.key;
    if (part != nullptr) {
      auto pr = partRequirement(*f);
      if (!pr) return;
      // A second part requirement is reported, but havePart_ stays set and the requirement is
      // still recorded. The recorded error alone keeps Parse from returning a Manifest.
      if (havePart_) {
        fail(e.keyNode, e.childPath,
             "a manifest may name one part requirement, because a Station holds one Unit");
      }
      havePart_ = true;
      r.Part = std::move(*pr);
    } else {
      bool ok = true;
      // A stray `with` on a peripheral is reported but does not stop the peripheral from being
      // accepted.
      if (const Entry* with = f->get("with")) {
        fail(with->keyNode, with->childPath, "with applies to a part requirement only");
      }
      auto kind = nonEmptyStr(peripheral->value, peripheral->childPath);
      // Rejects a kind containing a space, tab or line break; "usb hub" fails here, while
      // "usb-hub" passes.
      if (kind && kind->find_first_of(" \t\r\n") != std::string::npos) {
        fail(peripheral->value, peripheral->childPath, "a peripheral kind has no spaces");
        ok = false;
      }
      if (!kind || !ok) return;
      r.Peripheral = *kind;
    }
    claimID(e.key, e.childPath, e.keyNode);
    m.Requires.push_back(std::move(r));
  }

  // The part and with of a requirement's or nested entry's mapping.
  std::optional<PartRequirement> partRequirement(const Fields& f) {
    // `ok` collects failures so that every bad entry under part and with is reported before the
    // result is dropped. Only a `with` that is not a mapping returns at once.
    PartRequirement pr;
    bool ok = true;
    if (const Entry* part = f.get("part")) {
      // `part:` may be a single number or a list. For a list, any rejected item fails the whole
      // requirement even though the accepted ones were read.
      if (part->value->kind == Kind::kSequence) {
        bool all = true;
        auto numbers = stringList(part->value, part->childPath, false, &all);
        if (numbers) pr.Numbers = *numbers;
        ok = numbers && all;
      } else if (auto s = nonEmptyStr(part->value, part->childPath)) {
        pr.Numbers = {*s};
      } else {
        ok = false;
      }
    }
    const Entry* with = f.get("with");
    if (with != nullptr && !isNull(with->value)) {
      auto list = entries(with->value, with->childPath);
      if (!list) return std::nullopt;
      for (const Entry& w : *list) {
        if (blank(w.key)) {
          fail(w.keyNode, w.childPath, "the field name must not be empty");
          ok = false;
          continue;
        }
        FieldMatch fm;
        fm.Field = w.key;
        // A mapping value is a nested part requirement and recurses through this same method. Any
        // other non-null scalar is a literal match value kept as text.
        if (w.value->kind == Kind::kMapping) {
          auto nested = fields(w.value, w.childPath, kNestedKeys);
          if (!nested) {
            ok = false;
            continue;
          }
          // Checked here rather than in the recursive call, because the top-level caller already
          // ensures that part or peripheral is present.
          if (!nested->has("part")) {
            fail(w.value, w.childPath, "a nested entry needs part:");
            ok = false;
            continue;
          }
          auto inner = partRequirement(*nested);
          if (!inner) {
            ok = false;
            continue;
          }
          fm.Nested = std::make_shared<PartRequirement>(std::move(*inner));
        } else if (auto text = scalarText(w.value, w.childPath)) {
          fm.Value = *text;
        } else {
          ok = false;
          continue;
        }
        pr.With.push_back(std::move(fm));
      }
    }
    if (!ok) return std::nullopt;
    return pr;
  }

  void input(const Entry& e, Manifest& m) {
    // An invalid name stops the input before its ID is claimed or its body is read, so none of its
    // fields are reported.
    if (std::string msg = CheckManifestEnvVarName(e.key); !msg.empty()) {
      return fail(e.keyNode, e.childPath, "input " + textfmt::quote(e.key) + ": " + msg);
    }
    // The ID is claimed before the body is checked, so even an input whose body fails still
    // reserves its name against later secrets and requirements.
    claimID(e.key, e.childPath, e.keyNode);
    auto f = fields(e.value, e.childPath, kInputKeys);
    if (!f) return;
    Input in;
    in.ID = e.key;
    if (const Entry* x = f->get("name")) {
      if (auto s = nonEmptyStr(x->value, x->childPath)) in.Name = *s;
    }
    if (const Entry* x = f->get("description")) {
      if (auto s = str(x->value, x->childPath)) in.Description = *s;
    }
    if (const Entry* x = f->get("required")) {
      if (auto b = boolean(x->value, x->childPath)) in.Required = *b;
    }

    // Without a valid type nothing further can be checked, because values, default and source all
    // depend on it; the input is not added to the manifest.
    const Entry* type = f->get("type");
    if (type == nullptr) {
      return fail(e.value, join(e.childPath, "type"),
                  "required: declare string, integer, enum or file");
    }
    auto t = str(type->value, type->childPath);
    if (!t) return;
    if (*t != "string" && *t != "integer" && *t != "enum" && *t != "file") {
      return fail(type->value, type->childPath,
                  "the type must be string, integer, enum or file, not " + textfmt::quote(*t));
    }
    in.Type = *t;

    const Entry* values = f->get("values");
    if (in.Type == "enum") {
      if (values == nullptr) {
        fail(e.value, join(e.childPath, "values"), "required: an enum needs at least one value");
      } else if (auto list = stringList(values->value, values->childPath, true)) {
        std::set<std::string> seen;
        for (const auto& v : *list) {
          if (!seen.insert(v).second) {
            fail(values->value, values->childPath,
                 "the value " + textfmt::quote(v) + " is listed more than once");
          }
        }
        in.Values = *list;
      }
    } else if (values != nullptr) {
      fail(values->keyNode, values->childPath, "values apply to an enum input only");
    }

    // values are read before the default, so an enum default is checked against them. required is
    // read earlier too, which makes the clash check independent of key order in the file.
    const Entry* def = f->get("default");
    if (def != nullptr) {
      inputDefault(*def, in);
      if (in.Required) {
        fail(def->keyNode, def->childPath, "give it a default or make it required, not both");
      }
    }

    if (const Entry* src = f->get("source")) {
      if (in.Type != "file") {
        fail(src->keyNode, src->childPath, "a source applies to a file input only");
      } else if (def != nullptr) {
        fail(src->keyNode, src->childPath,
             "a source supplies its own default, so declare a source or a default, not both");
      } else {
        in.Source = source(*src);
      }
    }
    m.Inputs.push_back(std::move(in));
  }

  void inputDefault(const Entry& d, Input& in) {
    const Node* v = d.value;
    const std::string& p = d.childPath;
    // A file default must be a single repository path. It goes into DefaultFile rather than
    // Default, so Proto never sends it as default_value.
    if (in.Type == "file") {
      auto s = str(v, p);
      if (!s) return;
      if (std::string msg = CheckRepoPath(*s); !msg.empty()) return fail(v, p, msg);
      if (s->find('*') != std::string::npos)
        return fail(v, p, "a default names one file, not a pattern");
      in.DefaultFile = *s;
      return;
    }
    auto text = scalarText(v, p);
    if (!text) return;
    // Membership is skipped when Values is empty, as happens when the values list failed, to avoid
    // a second message for the same cause.
    if (in.Type == "enum" && !in.Values.empty() &&
        std::find(in.Values.begin(), in.Values.end(), *text) == in.Values.end()) {
      return fail(v, p,
                  "an enum input's default must be one of " + textfmt::join(in.Values, ", ") +
                      ", got " + textfmt::quote(*text));
    }
    if (in.Type == "integer" && !wholeNumber(*text)) {
      return fail(
          v, p, "an integer input's default must be a whole number, got " + textfmt::quote(*text));
    }
    in.Default = *text;
  }

  // Base-10, an optional sign, within 64 signed bits.
  static bool wholeNumber(std::string_view s) {
    // The regex admits only an optional sign and digits, so "1.0", " 7" and "0x10" fail. The '+'
    // is stripped because from_chars does not accept it. from_chars then rejects anything outside
    // int64_t: "9223372036854775807" passes, while "9223372036854775808" gives result_out_of_range
    // and returns false.
    static const RE2 digits("[+-]?[0-9]+");
    if (!RE2::FullMatch(s, digits)) return false;
    if (s[0] == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
  }

  std::optional<Source> source(const Entry& e) {
    const std::string& S = e.childPath;
    auto f = fields(e.value, S, kSourceKeys);
    if (!f) return std::nullopt;
    // Measured after fields() has run, so unknown-key errors do not count. The deeper checks at
    // the end run only if the reads below add no error.
    const size_t before = errors.size();

    const Entry* kind = f->get("kind");
    if (kind == nullptr) {
      fail(e.value, join(S, "kind"), "required: github-release or github-action");
      return std::nullopt;
    }
    auto k = str(kind->value, kind->childPath);
    if (!k) return std::nullopt;
    Source src;
    if (*k == "github-release") {
      src.Kind = SourceKind::kGitHubRelease;
    } else if (*k == "github-action") {
      src.Kind = SourceKind::kGitHubAction;
    } else {
      fail(kind->value, kind->childPath,
           "the kind must be github-release or github-action, not " + textfmt::quote(*k));
      return std::nullopt;
    }

    const Entry* url = f->get("url");
    if (url == nullptr) {
      fail(e.value, join(S, "url"),
           "required: the repository, such as " + sourcerepo::exampleURL());
    } else if (auto s = str(url->value, url->childPath)) {
      src.URL = *s;
    }

    const Entry* glob = f->get("glob");
    const Entry* regex = f->get("regex");
    // When both keys are given, the regex is the one used and the glob is reported as the extra. A
    // glob is translated, so Pattern is always a regular expression; for example "*.bin" becomes
    // "^.*\.bin$".
    const Entry* pattern = regex != nullptr ? regex : glob;
    if (glob == nullptr && regex == nullptr) {
      fail(e.value, join(S, "glob"), "required: give exactly one of glob or regex to select files");
    } else if (glob != nullptr && regex != nullptr) {
      fail(regex->keyNode, regex->childPath, "give exactly one of glob or regex, not both");
    } else if (auto s = nonEmptyStr(pattern->value, pattern->childPath)) {
      src.Pattern = regex != nullptr ? *s : GlobPattern(*s);
    }

    const Entry* workflow = f->get("workflow");
    const Entry* branch = f->get("branch");
    const Entry* pre = f->get("prereleases");
    // workflow and branch belong only to github-action, and prereleases only to github-release.
    // Each misplaced key is reported at its own key.
    if (src.Kind == SourceKind::kGitHubAction) {
      if (pre != nullptr) {
        fail(pre->keyNode, pre->childPath, "prereleases applies to a github-release source only");
      }
      if (workflow == nullptr) {
        fail(e.value, join(S, "workflow"), "required: the workflow file name, such as build.yml");
      } else if (auto s = str(workflow->value, workflow->childPath)) {
        src.Workflow = *s;
      }
      if (branch == nullptr) {
        fail(e.value, join(S, "branch"), "required: the branch whose runs are listed");
      } else if (auto s = str(branch->value, branch->childPath)) {
        src.Branch = *s;
      }
    } else {
      for (const Entry* x : {workflow, branch}) {
        if (x != nullptr)
          fail(x->keyNode, x->childPath, x->key + " applies to a github-action source only");
      }
      if (pre != nullptr) {
        if (auto b = boolean(pre->value, pre->childPath)) src.Prereleases = *b;
      }
    }

    // Reaching this point with no new errors means url, pattern and, for github-action, workflow
    // and branch were all present and read. That is why they can be dereferenced without null
    // checks.
    if (errors.size() == before) {
      if (std::string msg = sourcerepo::Check(src.URL); !msg.empty()) {
        fail(url->value, url->childPath, msg);
      }
      if (src.Kind == SourceKind::kGitHubAction) {
        if (std::string msg = CheckWorkflow(src.Workflow); !msg.empty()) {
          fail(workflow->value, workflow->childPath, msg);
        }
        if (std::string msg = CheckBranch(src.Branch); !msg.empty()) {
          fail(branch->value, branch->childPath, msg);
        }
      }
      // Reported at the source's own line, under the path of whichever pattern key was used.
      if (std::string msg = CheckPattern("file name", src.Pattern, "a source"); !msg.empty()) {
        fail(e.value, pattern->childPath, msg);
      }
    }
    return src;
  }

 private:
  // An ordered map from an ID to the path where it was first claimed.
  std::map<std::string, std::string> ids_;  // requirement, input and secret IDs: first path
  // Set by the first part requirement, so any later part requirement in the same manifest is
  // reported.
  bool havePart_ = false;
};

// "yaml: " dropped from a reader's description that starts with it.
std::string yamlReason(const std::string& text) {
  // Strips a leading "yaml: " so the message does not read "not valid YAML: yaml: ...". Text of
  // six characters or fewer is returned unchanged.
  if (text.size() > 5 && text.compare(0, 6, "yaml: ") == 0) return text.substr(6);
  return text;
}

Parsed whole(std::string message, int line = 0) {
  return Parsed(std::vector<Error>{Error{"", line, std::move(message)}});
}

}  // namespace

std::string Error::text() const {
  std::string s;
  if (Line > 0) s += "line " + std::to_string(Line) + ": ";
  if (!Path.empty()) s += Path + ": ";
  return s + Message;
}

std::string Parsed::text() const {
  if (ok()) return "";
  std::string s;
  // Errors are joined with line feeds, in the order the walk recorded them, with no trailing
  // newline.
  for (const auto& e : errors()) s += (s.empty() ? "" : "\n") + e.text();
  return s;
}

Parsed Parse(std::string_view content) {
  yamltree::Stream in(content);
  auto doc = in.next();
  if (!doc.ok()) return whole("the manifest is not valid YAML: " + yamlReason(doc.error().text()));
  if (!*doc) return whole("the manifest is empty");
  // A second document counts only when it reads; anything after is ignored.
  if (auto second = in.next(); second.ok() && *second) {
    return whole("a manifest holds one document, found a second", (*second)->root()->line);
  }

  const Node* n = (*doc)->root();
  // When the root has exactly one child, the walk starts from that child. deref then follows an
  // alias at the top.
  if (n->children.size() == 1) n = n->children[0];
  n = deref(n);
  Walk walk;
  // A document holding only null, such as a file of comments, is reported as empty, the same
  // message as a stream with no document.
  if (n->isScalar(yamltree::kNull)) {
    walk.fail(n, "", "the manifest is empty");
    return Parsed(std::move(walk.errors));
  }
  Manifest m;
  walk.root(n, m);
  // Any error at all, even one from a section that was otherwise read, discards the Manifest.
  if (!walk.errors.empty()) return Parsed(std::move(walk.errors));
  return Parsed(std::move(m));
}

std::vector<tavrik::v1::RunbookInput> Manifest::RunbookInputs() const {
  std::vector<tavrik::v1::RunbookInput> out;
  out.reserve(Inputs.size());
  for (const auto& in : Inputs) out.push_back(Proto(in));
  return out;
}

// Keys are input IDs. Only file inputs can have a DefaultFile, since inputDefault sets it only for
// that type.
std::map<std::string, std::string> Manifest::DefaultFiles() const {
  std::map<std::string, std::string> out;
  for (const auto& in : Inputs) {
    if (!in.DefaultFile.empty()) out[in.ID] = in.DefaultFile;
  }
  return out;
}

tavrik::v1::RunbookInput Proto(const Input& in) {
  tavrik::v1::RunbookInput p;
  p.set_key(in.ID);
  p.set_name(in.Name);
  p.set_description(in.Description);
  p.set_required(in.Required);
  for (const auto& v : in.Values) p.add_enum_values(v);
  // The type string maps to the enum by exact match. Parse accepts only these four spellings, so
  // UNSPECIFIED comes up only for an Input built outside Parse.
  if (in.Type == "string") {
    p.set_type(tavrik::v1::RUNBOOK_INPUT_TYPE_STRING);
  } else if (in.Type == "integer") {
    p.set_type(tavrik::v1::RUNBOOK_INPUT_TYPE_INTEGER);
  } else if (in.Type == "enum") {
    p.set_type(tavrik::v1::RUNBOOK_INPUT_TYPE_ENUM);
  } else if (in.Type == "file") {
    p.set_type(tavrik::v1::RUNBOOK_INPUT_TYPE_FILE);
  } else {
    p.set_type(tavrik::v1::RUNBOOK_INPUT_TYPE_UNSPECIFIED);
  }
  // default_value is set only when Default holds a value, so an unset Default stays unset in the
  // message.
  if (in.Default) p.set_default_value(*in.Default);
  if (in.Source) *p.mutable_source() = Proto(*in.Source);
  return p;
}

tavrik::v1::RunbookInputSource Proto(const Source& src) {
  tavrik::v1::RunbookInputSource p;
  p.set_repository_url(src.URL);
  // A github-action source fills the actions message and anything else fills release. Prereleases
  // is copied only on the release path, and Workflow and Branch only on the actions path.
  if (src.Kind == SourceKind::kGitHubAction) {
    auto* a = p.mutable_actions();
    a->set_workflow(src.Workflow);
    a->set_branch(src.Branch);
    a->set_artifact_pattern(src.Pattern);
  } else {
    auto* r = p.mutable_release();
    r->set_asset_pattern(src.Pattern);
    r->set_show_prereleases(src.Prereleases);
  }
  return p;
}

}  // namespace runbookmanifest

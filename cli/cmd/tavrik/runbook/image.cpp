// The runbook image group: container images in the organization's registry.
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/runbook/image_usage.h"
#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/internal/cmdutil/access.h"
#include "cli/internal/cmdutil/cloud.h"
#include "cli/internal/cmdutil/env.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"
#include "cli/internal/imageref/imageref.h"
#include "cli/internal/registry/client.h"
#include "cli/internal/registry/reference.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

// The registry client of this run: the cloud credential exchanged for a
// registry token.
errs::Result<registry::Client> openRegistry(Env& env) {
  // Opens the cloud session first because the registry client is built from that session's server,
  // token and organization override, so a failed sign-in stops the verb before any registry
  // request.
  CloudSession& cloud = env.cloud();
  if (auto err = cloud.open()) return err;
  return registry::newRegistryClient(env.callBase(), cloud.server(), cloud.token(),
                                     cloud.orgOverrideID());
}

// repo without the organisation's namespace in front, when it has it.
std::string withoutOrg(const std::string& repo, const std::string& org) {
  // The trailing slash keeps a sibling namespace from matching: with org "acme", "acme/dut-tools"
  // becomes "dut-tools" while "acmex/tool" and "other/base" come back unchanged.
  const std::string prefix = org + "/";
  // An empty org is tested first, since its prefix would be "/" and would strip nothing useful.
  if (!org.empty() && repo.rfind(prefix, 0) == 0) return repo.substr(prefix.size());
  return repo;
}

// Seconds since 1970 UTC as "2006-01-02 15:04:05 UTC", years before 1000 included.
std::string utcText(int64_t seconds) {
  // Splits into whole days and seconds into the day; C++ division truncates toward zero, so a
  // negative input needs the correction below.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // For -1 second, days is 0 and rem is -1; moving one day back gives day -1 with rem 86399, which
  // prints as 23:59:59 on the last day before the epoch.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  // Counts whole 400-year eras of 146097 days, rounding toward negative infinity so dates before
  // the shifted epoch land in the era before it.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Year of the era, 0 to 399, with the leap-day corrections taken out. Tracing 0 seconds gives
  // era 4, doe 135080, yoe 369, doy 306.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, so February, with its varying length, falls last in the
  // computed year. For doy 306, mp is 10 and day is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // mp 10 and 11 are January and February, which belong to the next calendar year; for 0 seconds
  // this gives month 1 and year 369 + 1600 + 1 = 1970.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
  char buf[64];
  // %04lld pads small years to four digits, so a zero build time prints as year 0001 rather than
  // 1.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld UTC",
                static_cast<long long>(year), month, day, static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

constexpr char kImageLong[] =
    "Push, list and remove the container images that runbooks run in. Images are\n"
    "stored in the TAVRIK private registry and referenced from a runbook manifest's\n"
    "container.image. Authentication is automatic: the CLI exchanges your sign-in\n"
    "for a short-lived registry token.";

constexpr char kImagePushLong[] =
    "Push a container image to your organization's namespace of the TAVRIK registry,\n"
    "where it is stored as registry.<domain>/<org>/<name>:<tag>. The source is either\n"
    "a local image reference, read from the local Docker daemon, or the path of a\n"
    "docker-archive tarball from 'docker save'. --as overrides the destination\n"
    "name:tag and is required for a tarball.";

constexpr char kImageRmLong[] =
    "Remove an image tag from the TAVRIK registry. Name the image as 'runbook image\n"
    "list' shows it, such as dut-tools:v3; the tag defaults to latest. Only the named\n"
    "tag is deleted; the image's layers go once no other tag in the repository refers\n"
    "to the same image.\n"
    "\n"
    "Removal is refused while a runbook or a connected Station's software peripheral\n"
    "uses the image; a system admin can override that with --force.";

constexpr char kImageInfoLong[] =
    "Show an image's digest, size, build time, and the runbooks and Stations that\n"
    "reference it. \"Used by\" covers runbooks plus the software peripherals of the\n"
    "Stations connected right now, so an image used only by an offline Station may\n"
    "show as unused.";

struct ImageListOptions {
  std::string format;
};

// Checks the --format value before opening the registry, so a bad format fails without requesting
// a token. The rows are collected first, then printed either as JSON or as a text table.
errs::Error runRunbookImageList(const ImageListOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto reg = openRegistry(env);
  if (!reg) return reg.error();
  const callctx::Context ctx = env.callBase();
  // The catalog lists every repository the token can see, including other organizations'
  // repositories, which keep their full name in the output.
  auto repos = reg->catalog(ctx);
  if (!repos) return repos.error();
  // The usage index is built once and looked up per tag; a failure to build it ends the listing.
  auto index = collectImageUsage(env);
  if (!index) return index.error();

  // Rows keep the order of their fields: name, tag, in_use.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const std::string& repo : *repos) {
    // Each repository costs one extra tags request, and the first failure aborts the whole
    // listing.
    auto tags = reg->tags(ctx, repo);
    if (!tags) return tags.error();
    for (const std::string& tag : *tags) {
      nlohmann::ordered_json row;
      row["name"] = withoutOrg(repo, reg->org());
      row["tag"] = tag;
      // The usage key is host/repo as a runbook or Station would write it, and the tag goes
      // separately so an untagged reference can still match "latest".
      row["in_use"] = usageOf(*index, reg->host() + "/" + repo, tag).used();
      rows.push_back(std::move(row));
    }
  }
  // JSON output is an empty array when there are no images, not the text message below.
  if (*json) return writeJSONValue(env.out, rows);
  if (rows.empty()) {
    env.out << "No images in the registry.\n";
    return {};
  }
  // Names pad to 32 columns and tags to 16, and a longer value just pushes the following columns
  // right.
  auto line = [&](const std::string& name, const std::string& tag, const std::string& status) {
    env.out << textfmt::padRight(name, 32) << "  " << textfmt::padRight(tag, 16) << "  " << status
            << "\n";
  };
  line("NAME", "TAG", "STATUS");
  for (const auto& row : rows) {
    // Names and tags come from the registry, so they are passed through terminalSafe before
    // reaching the terminal.
    line(textfmt::terminalSafe(row["name"].get<std::string>()),
         textfmt::terminalSafe(row["tag"].get<std::string>()),
         row["in_use"].get<bool>() ? "in use" : "unused");
  }
  return {};
}

std::unique_ptr<Command> newImageListCommand() {
  return makeVerb<ImageListOptions>({
      .use = "list",
      .aliases = {"ls"},
      .shortHelp = "List images in the TAVRIK registry",
      .flags = [](FlagBinder& f, ImageListOptions& o) { addFormatFlag(f, &o.format); },
      .run = runRunbookImageList,
  });
}

struct ImageRmOptions {
  // Holds exactly one positional argument, because the command declares ExactArgs(1).
  std::vector<std::string> args;
  // --force skips the confirmation prompt and, for an image in use, asks for the system admin
  // check in its place.
  bool force = false;
  std::string format;
};

// The repository and tag (or digest) an argument names, checked before they
// reach a request's path.
struct ImageTarget {
  std::string repo;
  std::string tag;
  // Built before validation so the error message can show the reference as the user would see it.
  std::string full;  // host/repo:tag
};

errs::Result<ImageTarget> resolveImageArg(const registry::Client& reg, const std::string& arg) {
  // A digest comes back in tag, which is why validDigest is accepted alongside validTag below.
  auto [repo, tag] = reg.resolveRepoTag(arg);
  ImageTarget t{repo, tag, reg.fullRef(repo + ":" + tag)};
  // Rejects names such as "../../v2/x:y" before they can form part of a registry URL path.
  if (!registry::validRepository(repo) ||
      !(registry::validTag(tag) || registry::validDigest(tag))) {
    return errs::New("invalid image reference " + textfmt::quote(t.full) +
                     ": could not parse reference: " + t.full);
  }
  return t;
}

// Order of steps: format, registry, argument, usage, then the prompt and only then the delete. An
// in-use image is refused before the prompt, and a missing tag is only found by the delete, after
// the user has answered.
errs::Error runRunbookImageRm(const ImageRmOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto reg = openRegistry(env);
  if (!reg) return reg.error();
  auto target = resolveImageArg(*reg, o.args[0]);
  if (!target) return target.error();
  const std::string shown = imageref::shortImageRef(target->full, reg->host());

  auto index = collectImageUsage(env);
  if (!index) return index.error();
  // An image with no users, or no entry in the index, yields a usage whose used() is false.
  const imageUsage usage = usageOf(*index, reg->host() + "/" + target->repo, target->tag);
  if (usage.used()) {
    const std::string users = textfmt::terminalSafe(describeUsage(&usage));
    // Without --force, an in-use image is refused outright; with --force, the account must hold
    // the system admin role, and the removal goes ahead with a warning.
    if (!o.force) {
      return errs::User("cannot remove " + shown + ": it is in use by " + users +
                        "\n(a system admin can remove it anyway with --force)");
    }
    // This check is reached only for images in use; forcing the removal of an unused image asks
    // for no role.
    if (auto err = requireSystemAdmin(env.accounts)) {
      return errs::User("forcing removal of an in-use image: " + err.text(), err);
    }
    env.err << "warning: " << shown << " is in use by " << users
            << " — removing anyway (--force)\n";
  }
  // --force stands in for the answer, so a forced removal never prompts, even when stdin is not a
  // terminal.
  if (!o.force) {
    auto yes = confirmPrompt(env, "Remove " + shown + "?");
    if (!yes) return yes.error();
    // A declined answer returns success with nothing deleted and nothing printed to stdout.
    if (!*yes) return {};
  }
  // Deletes only the named tag or digest; what happens to the layers is left to the registry.
  if (auto err = reg->removeTag(env.callBase(), target->repo, target->tag)) return err;
  if (*json) {
    return writeJSONValue(env.out, nlohmann::json{{"name", withoutOrg(target->repo, reg->org())},
                                                  {"removed", true},
                                                  {"tag", target->tag}});
  }
  // Prints the repository with its organization prefix, unlike the JSON name.
  env.out << "Removed " << target->repo << ":" << target->tag << "\n";
  return {};
}

std::unique_ptr<Command> newImageRmCommand() {
  return makeVerb<ImageRmOptions>({
      .use = "rm <repository[:tag]>",
      .aliases = {"delete"},
      .shortHelp = "Remove an image tag from the TAVRIK registry",
      .longHelp = kImageRmLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, ImageRmOptions& o) {
            // Binds the positional arguments; ExactArgs(1) ensures args[0] exists when the run
            // function reads it.
            f.args(&o.args);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
            addFormatFlag(f, &o.format);
          },
      .run = runRunbookImageRm,
  });
}

struct ImagePushOptions {
  std::vector<std::string> args;
  std::string as;
  std::string format;
};

// The destination name and tag: --as, else the source reference; the name
// is the last segment of the repository.
errs::Result<std::pair<std::string, std::string>> destNameTag(const std::string& as,
                                                              const std::string& sourceRef) {
  // For a tarball the source reference is empty, so a missing --as is the only way to reach the
  // error below.
  const std::string chosen = as.empty() ? sourceRef : as;
  if (chosen.empty()) return errs::User("--as <name[:tag]> is required when pushing a tarball");
  auto [repo, tag] = imageref::splitImageRef(chosen);
  // Keeps only the last path segment: "x/y/tools" gives "tools" and
  // "ghcr.io/acme/tools/dut-tools:v3" gives "dut-tools", so the image always lands directly under
  // the organization's namespace.
  std::string name = repo.substr(repo.rfind('/') == std::string::npos ? 0 : repo.rfind('/') + 1);
  if (name.empty()) {
    return errs::User("could not determine an image name from " + textfmt::quote(chosen));
  }
  return std::make_pair(name, tag);
}

// Any existing path that is not a directory counts as a tarball, a missing path or a directory
// falls through to parsing as an image reference, and stat follows symlinks.
bool isFileSource(const std::string& arg) {
  struct stat st {};
  return stat(arg.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Everything that can be rejected cheaply is checked before the image is read: format, registry
// token, organization, source kind and destination. Only then does the image get read, checked
// against the quota, and uploaded.
errs::Error runRunbookImagePush(const ImagePushOptions& o, Env& env) {
  const std::string& arg = o.args[0];
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto reg = openRegistry(env);
  if (!reg) return reg.error();
  // The destination namespace is the token's organization, so a token without one can push
  // nowhere.
  if (reg->org().empty()) {
    return errs::User(
        "registry token did not include an org; cannot determine your image namespace");
  }

  // The source and the destination are settled before any image is read,
  // which for a large image takes a while.
  const bool tarball = isFileSource(arg);
  std::string sourceRef;
  std::string engineName;
  if (!tarball) {
    auto ref = registry::parseReference(arg);
    if (!ref) {
      return errs::Wrap(
          textfmt::quote(arg) + " is neither an existing file nor a valid image reference: ",
          ref.error());
    }
    sourceRef = arg;
    // The engine is asked for an explicit tag, so "dut-tools" is requested as "dut-tools:latest".
    engineName = ref->implicitTag ? arg + ":latest" : arg;
  }
  auto dest = destNameTag(o.as, sourceRef);
  if (!dest) return dest.error();
  const auto& [name, tag] = *dest;
  // A source named by digest yields a tag that holds the digest, which produces a text such as
  // host/acme/tool:sha256:… that fails the parse below.
  const std::string destText = reg->host() + "/" + reg->org() + "/" + name + ":" + tag;
  auto destRef = registry::parseReference(destText);
  if (!destRef) return errs::Wrap("invalid destination image reference: ", destRef.error());

  // A Ctrl+C ends the transfer and removes the image's temporary files.
  const callctx::Context& ctx = env.signals();
  std::unique_ptr<registry::LocalImage> image;
  if (tarball) {
    auto read = registry::LocalImage::fromTarball(arg, ctx);
    if (!read) return errs::Wrap("read image tarball " + arg + ": ", read.error());
    image = std::move(*read);
  } else {
    auto read = registry::readEngineImage(ctx, engineName);
    if (!read) {
      return errs::Wrap("read " + textfmt::quote(arg) + " from the local Docker daemon: ",
                        read.error());
    }
    image = std::move(*read);
  }
  // The quota is checked only once the image's size is known, that is, after the read.
  if (auto err = checkImageQuota(env, reg->org(), image->size())) return err;

  env.err << "Pushing " << name << ":" << tag << " ...\n";
  // Flushed so the progress line shows before the upload, which can take a long time.
  env.err.flush();
  // Uploads to the parsed destination's repository and tag, not the raw name and tag, so the path
  // sent is the one parseReference accepted.
  if (auto err = reg->push(ctx, destRef->repository, destRef->tag, *image)) {
    return errs::Wrap("push failed: ", err);
  }
  if (*json) {
    return writeJSONValue(env.out,
                          nlohmann::json{{"name", name}, {"reference", destText}, {"tag", tag}});
  }
  env.out << "Pushed " << name << ":" << tag
          << "\nReference it in a runbook manifest with:  container.image: " << destText << "\n";
  return {};
}

std::unique_ptr<Command> newImagePushCommand() {
  return makeVerb<ImagePushOptions>({
      .use = "push <image-ref | tarball-path>",
      .shortHelp = "Push a container image to the TAVRIK registry",
      .longHelp = kImagePushLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, ImagePushOptions& o) {
            f.args(&o.args);
            f.string(&o.as, "as", "", "",
                     "destination name:tag (default: derived from the source ref)");
            addFormatFlag(f, &o.format);
          },
      .run = runRunbookImagePush,
  });
}

struct ImageInfoOptions {
  std::vector<std::string> args;
  std::string format;
};

// A list of names, or null when there are none.
nlohmann::ordered_json namesOrNull(const std::vector<std::string>& names) {
  // An empty list becomes JSON null, so an unused image shows "runbooks": null rather than [].
  if (names.empty()) return nullptr;
  return names;
}

errs::Error runRunbookImageInfo(const ImageInfoOptions& o, Env& env) {
  auto json = wantJSON(o.format);
  if (!json) return json.error();
  auto reg = openRegistry(env);
  if (!reg) return reg.error();
  auto target = resolveImageArg(*reg, o.args[0]);
  if (!target) return target.error();
  const std::string& full = target->full;
  // resolveImageArg checked the repository and tag separately, and this parses the joined
  // reference as a whole.
  if (auto parsed = registry::parseReference(full); !parsed) {
    return errs::Wrap("invalid image reference " + textfmt::quote(full) + ": ", parsed.error());
  }

  const callctx::Context ctx = env.callBase();
  auto manifest = reg->fetchManifest(ctx, target->repo, target->tag);
  if (!manifest) {
    // The registry's error text, including its status and body, is appended after this message.
    return errs::Wrap("image " + full + " not found in the registry (or not authorized): ",
                      manifest.error());
  }
  auto image = registry::parseImageManifest(*manifest);
  if (!image) return errs::Wrap("read manifest for " + full + ": ", image.error());
  // The build time is a nicety: an unreadable configuration just leaves it out.
  std::string created;
  // Any value readCreated returns is printed, including a zero time, which utcText shows as year
  // 0001.
  if (auto t = reg->readCreated(ctx, target->repo, *image)) created = utcText(*t);

  auto index = collectImageUsage(env);
  if (!index) return index.error();
  // The usage lookup runs after the manifest fetch, so a missing image fails without reading
  // runbooks or Stations.
  const imageUsage usage = usageOf(*index, reg->host() + "/" + target->repo, target->tag);

  if (*json) {
    nlohmann::ordered_json details;
    details["image"] = full;
    details["digest"] = image->digest;
    details["size_bytes"] = image->size;
    if (!created.empty()) details["created"] = created;
    details["runbooks"] = namesOrNull(usage.Runbooks);
    details["stations"] = namesOrNull(usage.Stations);
    details["in_use"] = usage.used();
    auto text = encodeJSONText(details, true);
    if (!text) return errs::Wrap("marshal json: ", text.error());
    env.out << *text << "\n";
    return {};
  }
  env.out << "Image:    " << imageref::shortImageRef(full, reg->host()) << "\n";
  env.out << "Digest:   " << image->digest << "\n";
  env.out << "Size:     " << imageref::humanizeBytes(image->size) << "\n";
  if (!created.empty()) env.out << "Created:  " << created << " (image build time)\n";
  if (!usage.used()) {
    // Returns here, so the Runbooks and Stations lines below print only for an image in use.
    env.out << "Used by:  (nothing — this image is unused)\n";
    return {};
  }
  env.out << "Used by:\n";
  if (!usage.Runbooks.empty()) {
    // Runbook and Station names come from the cloud, so they are joined and then passed through
    // terminalSafe.
    env.out << "  Runbooks: " << textfmt::terminalSafe(textfmt::join(usage.Runbooks, ", ")) << "\n";
  }
  if (!usage.Stations.empty()) {
    env.out << "  Stations:  " << textfmt::terminalSafe(textfmt::join(usage.Stations, ", "))
            << "\n";
  }
  return {};
}

std::unique_ptr<Command> newImageInfoCommand() {
  return makeVerb<ImageInfoOptions>({
      .use = "info <repository[:tag]>",
      .shortHelp = "Show an image's size, created time, digest, and what uses it",
      .longHelp = kImageInfoLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, ImageInfoOptions& o) {
            f.args(&o.args);
            addFormatFlag(f, &o.format);
          },
      .run = runRunbookImageInfo,
  });
}

}  // namespace

// The group has no run function of its own, only its four verbs: list, rm, push and info.
std::unique_ptr<Command> newRunbookImageCommand() {
  auto group = std::make_unique<Command>(
      "image", "Manage runbook container images in the TAVRIK registry", kImageLong);
  group->add(newImageListCommand());
  group->add(newImageRmCommand());
  group->add(newImagePushCommand());
  group->add(newImageInfoCommand());
  return group;
}

}  // namespace tavrik

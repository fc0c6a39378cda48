// The runbook image group: container images in the organization's registry.
#include <string>
#include <vector>

#include "cli/cmd/tavrik/runbook/runbook.h"
#include "cli/internal/cmdutil/output.h"
#include "cli/internal/cmdutil/verb.h"

namespace tavrik {

namespace {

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

std::unique_ptr<Command> newImageListCommand() {
  return makeVerb<ImageListOptions>({
      .use = "list",
      .aliases = {"ls"},
      .shortHelp = "List images in the TAVRIK registry",
      .flags = [](FlagBinder& f, ImageListOptions& o) { addFormatFlag(f, &o.format); },
  });
}

struct ImageRmOptions {
  std::vector<std::string> args;
  bool force = false;
  std::string format;
};

std::unique_ptr<Command> newImageRmCommand() {
  return makeVerb<ImageRmOptions>({
      .use = "rm <repository[:tag]>",
      .aliases = {"delete"},
      .shortHelp = "Remove an image tag from the TAVRIK registry",
      .longHelp = kImageRmLong,
      .args = cmdline::ExactArgs(1),
      .flags =
          [](FlagBinder& f, ImageRmOptions& o) {
            f.args(&o.args);
            f.boolean(&o.force, "force", "", false, "skip the confirmation prompt");
            addFormatFlag(f, &o.format);
          },
  });
}

struct ImagePushOptions {
  std::vector<std::string> args;
  std::string as;
  std::string format;
};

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
  });
}

struct ImageInfoOptions {
  std::vector<std::string> args;
  std::string format;
};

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
  });
}

}  // namespace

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

// The generated code adds a schema file to the generated pool on first use,
// not at start-up (fix_generated.cmake). Each check runs as the first thing a
// fresh process does, where nothing has added a file yet.
#include "proto/generated_pool.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tavrik/appliance/v1/gpio.pb.h"
#include "tavrik/v1/admin_service.pb.h"
#include "tavrik/v1/part_service.pb.h"
#include "tavrik/v1/types.pb.h"
#include "tavrik/v1/webtunnel_service.pb.h"
#include "testing/fresh_process.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = tavrik::v1;
namespace ap = tavrik::appliance::v1;

// The files of names that the generated pool does not find by name.
std::string missingFiles(const std::vector<std::string>& names) {
  // Looks each name up in the raw generated_pool() rather than generatedPool(), so it sees only
  // the files that earlier uses in this process have added. It returns an empty string when every
  // name is found, and otherwise one line per missing file.
  std::string missing;
  for (const std::string& name : names) {
    if (pb::DescriptorPool::generated_pool()->FindFileByName(name) == nullptr) {
      missing += name + " is not in the generated pool\n";
    }
  }
  return missing;
}

// The lambda runs first in a fresh process and returns its problems, empty when there are none.
// Any schema file already found in the raw pool there would mean something added it before the
// first use of a type.
TEST(GeneratedPool, StartUpAddsNoSchemaFile) {
  testkit::expectInFreshProcess([] {
    std::string problems;
    for (std::string_view name : tavrik::proto::schemaFiles()) {
      if (pb::DescriptorPool::generated_pool()->FindFileByName(std::string(name)) != nullptr) {
        problems += std::string(name) + " was added at start-up\n";
      }
    }
    return problems;
  });
  // Confirms that schemaFiles() names files from several packages, so the fresh-process check
  // cannot pass just because the list is empty.
  const auto files = tavrik::proto::schemaFiles();
  for (const char* name : {"tavrik/v1/types.proto", "tavrik/appliance/v1/gpio.proto",
                           "tavrik/adoption/v1/adoption_service.proto"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
  }
}

TEST(GeneratedPool, FindsEveryKindByNameFirstThing) {
  testkit::expectInFreshProcess([] {
    // Called before any lookup so that every schema file, and what it imports, is in the pool;
    // every check below depends on it.
    const pb::DescriptorPool* pool = tavrik::proto::generatedPool();
    std::string problems;
    for (std::string_view name : tavrik::proto::schemaFiles()) {
      if (pool->FindFileByName(std::string(name)) == nullptr) {
        problems += "file " + std::string(name) + " not found\n";
      }
    }
    // Wraps the different Find...ByName return types as const void*, so one loop can check every
    // kind for null.
    struct Lookup {
      const char* kind;
      std::string name;
      std::function<const void*(const std::string&)> find;
    };
    const Lookup lookups[] = {
        {"message", "tavrik.v1.Controller",
         [&](const std::string& n) { return pool->FindMessageTypeByName(n); }},
        {"nested message", "tavrik.v1.Controller.MetadataEntry",
         [&](const std::string& n) { return pool->FindMessageTypeByName(n); }},
        {"enum", "tavrik.appliance.v1.PinLevel",
         [&](const std::string& n) { return pool->FindEnumTypeByName(n); }},
        {"enum value", "tavrik.v1.PART_PROTOCOL_HDMI",
         [&](const std::string& n) { return pool->FindEnumValueByName(n); }},
        {"service", "tavrik.appliance.v1.GpioService",
         [&](const std::string& n) { return pool->FindServiceByName(n); }},
        {"method", "tavrik.v1.WebTunnelService.OpenSession",
         [&](const std::string& n) { return pool->FindMethodByName(n); }},
        {"imported message", "google.protobuf.Timestamp",
         [&](const std::string& n) { return pool->FindMessageTypeByName(n); }},
    };
    // Each failed lookup adds a line, and the loop keeps going so one run reports every kind that
    // is missing.
    for (const Lookup& l : lookups) {
      if (l.find(l.name) == nullptr)
        problems += std::string(l.kind) + " " + l.name + " not found\n";
    }
    // A message found by name comes with its generated class, as a fake's
    // request log reads it.
    const pb::MethodDescriptor* open =
        pool->FindMethodByName("tavrik.v1.WebTunnelService.OpenSession");
    // Compares pointers, so the prototype must be the generated class's own default instance and
    // not some other message built from the same descriptor. If open is null, the method lookup
    // above has already reported it.
    if (open != nullptr &&
        pb::MessageFactory::generated_factory()->GetPrototype(open->input_type()) !=
            &v1::OpenWebTunnelRequest::default_instance()) {
      problems += "the prototype of OpenSession's request is not the generated class\n";
    }
    return problems;
  });
}

// A type's first use adds its file and the files it imports, so a lookup by
// name after it finds them without generatedPool().
TEST(GeneratedPool, FirstUseOfATypeAddsItsFileAndImports) {
  struct Case {
    const char* use;
    // Each run returns an empty string on success; files lists what must be in the raw pool once
    // run has finished.
    std::function<std::string()> run;  // what went wrong, "" for nothing
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"an enum's descriptor",
       [] {
         const auto* v = v1::PartProtocol_descriptor()->FindValueByName("PART_PROTOCOL_HDMI");
         // Checks the value's number as well as its name, so finding a different value under that
         // name still fails.
         return v != nullptr && v->number() == 11 ? "" : "PART_PROTOCOL_HDMI not found";
       },
       {"tavrik/v1/part_service.proto", "google/protobuf/timestamp.proto"}},
      {"a message's descriptor",
       [] {
         return ap::GpioReadPinRequest::descriptor()->full_name() ==
                        "tavrik.appliance.v1.GpioReadPinRequest"
                    ? ""
                    : "wrong descriptor";
       },
       {"tavrik/appliance/v1/gpio.proto", "tavrik/appliance/v1/common.proto"}},
      {"a message's reflection",
       [] {
         v1::Controller c;
         c.set_name("lab-3");
         const pb::FieldDescriptor* name = c.GetDescriptor()->FindFieldByName("name");
         // Reads the field back through reflection, which needs the file's descriptor as well as
         // the generated class.
         return c.GetReflection()->GetString(c, name) == "lab-3" ? "" : "wrong field";
       },
       {"tavrik/v1/types.proto"}},
      // The JSON printer and parser resolve every message type by name.
      {"JSON of a message that holds other files' messages",
       [] {
         v1::ListAppliancesResponse list;
         v1::Controller* c = list.add_controllers();
         c->set_controller_id("st-1");
         c->mutable_created_at()->set_seconds(1767225600);
         std::string json;
         if (!pb::util::MessageToJsonString(list, &json).ok()) return std::string("not printed");
         // The keys are the fields' JSON names, which here differ from the field names the setters
         // use.
         const std::string want =
             R"({"appliances":[{"applianceId":"st-1","createdAt":"2026-01-01T00:00:00Z"}]})";
         if (json != want) return "printed " + json;
         v1::ListAppliancesResponse back;
         if (!pb::util::JsonStringToMessage(json, &back).ok()) return std::string("not parsed");
         // The round trip is compared by serialized bytes, so every field parsed from JSON has to
         // match the original.
         return back.SerializeAsString() == list.SerializeAsString() ? std::string()
                                                                     : "parsed differently";
       },
       {"tavrik/v1/admin_service.proto", "tavrik/v1/types.proto",
        "tavrik/appliance/v1/peripheral.proto", "tavrik/appliance/v1/common.proto"}},
  };
  // Each case gets its own fresh process, so files added by one case's first use cannot hide what
  // a later case fails to add; SCOPED_TRACE labels failures with the use.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    testkit::expectInFreshProcess([&c] {
      std::string problems = c.run();
      // The newline keeps the run's message apart from the lines missingFiles adds.
      if (!problems.empty()) problems += "\n";
      return problems + missingFiles(c.files);
    });
  }
}

}  // namespace

// The environment the built program runs in under a test: a home of its
// own (HOME, TAVRIK_CONFIG_DIR and TAVRIK_TASK_STATE inside it), UTC and a
// plain PATH, nothing inherited from the machine.
//
//   opts.env = testkit::cloudEnv(home_.path(), cloud_);
//   opts.env["TERM"] = "xterm-256color";
#pragma once

#include <map>
#include <string>

#include "testing/fakecloud.h"

namespace testkit {

using ProgramEnv = std::map<std::string, std::string>;

inline ProgramEnv homeEnv(const std::string& home) {
  return {{"HOME", home},
          {"TAVRIK_CONFIG_DIR", home + "/config"},
          {"TAVRIK_TASK_STATE", home + "/task.json"},
          {"TZ", "UTC"},
          {"PATH", "/usr/bin:/bin"}};
}

// Signed in to cloud with an API key; its CA trusted.
inline ProgramEnv cloudEnv(const std::string& home, const FakeCloud& cloud,
                           const std::string& apiKey = "key-1") {
  ProgramEnv e = homeEnv(home);
  e["SSL_CERT_FILE"] = cloud.caFile();
  e["TAVRIK_API_KEY"] = apiKey;
  e["TAVRIK_SERVER"] = cloud.address();
  return e;
}

// Station calls straight to the controller at address, as inside a runbook.
inline ProgramEnv stationEnv(const std::string& home, const std::string& address) {
  ProgramEnv e = homeEnv(home);
  e["TAVRIK_ENDPOINT"] = address;
  return e;
}

}  // namespace testkit

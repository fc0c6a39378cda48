// Test fixture of cliauth: a temporary configuration directory, a clean
// environment, and the test CA as the trust roots.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "cli/internal/cliauth/store.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/testca.h"

namespace cliauth_test {

using testkit::ScopedEnv;

// An account with the four keys that are always written.
inline cliauth::Account makeAccount(const std::string& name, const std::string& server,
                                    const std::string& issuer = "",
                                    const std::string& clientID = "") {
  cliauth::Account a;
  a.Name = name;
  a.Server = server;
  a.Issuer = issuer;
  a.ClientID = clientID;
  return a;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file, creating its directory.
inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ConfigDirTest : public ::testing::Test {
 public:
  void SetUp() override {
    env.set("TAVRIK_CONFIG_DIR", cfg());
    for (const char* name : {"TAVRIK_API_KEY", "TAVRIK_SERVER", "TAVRIK_ISSUER", "TAVRIK_CLIENT_ID",
                             "BROWSER", "XDG_CONFIG_HOME"}) {
      env.unset(name);
    }
    // The trust roots are read once per process: always the shared test CA.
    env.set("SSL_CERT_FILE", testkit::TestCA::shared().caFile());
  }

  std::string cfg() const { return tmp.path() + "/cfg"; }
  std::string accountPath(const std::string& key, const std::string& file = "") const {
    return cfg() + "/accounts/" + key + (file.empty() ? "" : "/" + file);
  }

  testing_support::TempDir tmp;
  ScopedEnv env;
};

}  // namespace cliauth_test

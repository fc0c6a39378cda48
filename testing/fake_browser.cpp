// A stand-in for the user's web browser, for BROWSER in end-to-end tests:
// fetches the authorisation URL, follows its redirect to the loopback
// callback once, and exits.
//
//   fake_browser [--log FILE] [--exit N] URL
//
// --log writes the callback page's status and body (or why the visit
// stopped) to FILE. --exit N makes the program itself exit with N at once,
// as a browser that fails to start would, while a child still makes the visit.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct Fetch {
  long status = 0;
  std::string location;  // the Location header as sent
  std::string body;
  std::string error;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Fetch*>(user)->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  const std::string name = "location:";
  if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
    std::string value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Fetch*>(user)->location = value;
  }
  return size * n;
}

// One GET without following redirects.
Fetch get(const std::string& url) {
  Fetch f;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    f.error = "curl_easy_init failed";
    return f;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f);
  if (const char* ca = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    f.error = "GET " + url + ": " + curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  }
  curl_easy_cleanup(curl);
  return f;
}

int visit(const std::string& url, const std::string& logFile) {
  std::string report;
  int rc = 0;
  Fetch authorize = get(url);
  if (!authorize.error.empty()) {
    report = "error: " + authorize.error;
    rc = 2;
  } else if (authorize.location.empty()) {
    report =
        "error: the provider answered " + std::to_string(authorize.status) + " without a redirect";
    rc = 2;
  } else {
    Fetch callback = get(authorize.location);
    if (!callback.error.empty()) {
      report = "error: " + callback.error;
      rc = 2;
    } else {
      report = std::to_string(callback.status) + "\n" + callback.body;
    }
  }
  if (!logFile.empty()) std::ofstream(logFile) << report;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string logFile;
  int exitStatus = 0;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) {
      logFile = argv[++i];
    } else if (a == "--exit" && i + 1 < argc) {
      exitStatus = std::atoi(argv[++i]);
    } else {
      url = a;
    }
  }
  // Keep the caller's output pipes free: the caller's reader waits for them to close.
  int devNull = open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    close(devNull);
  }
  if (url.empty()) return 64;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (exitStatus != 0) {
    pid_t pid = fork();
    if (pid != 0) _exit(exitStatus);
    setsid();
  }
  int rc = visit(url, logFile);
  curl_global_cleanup();
  return rc;
}

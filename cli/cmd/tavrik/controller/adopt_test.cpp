// controller adopt: the signature check against RFC 8032 and a golden
// message, the choice of target (given or discovered through a fake
// resolver), and the whole flow in-process against the fake cloud and a
// fake unprovisioned controller, waits on the run's fake clock; discovery
// through a real avahi-daemon.
#include "cli/cmd/tavrik/controller/adopt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cmdutil/errors.h"
#include "tavrik/adoption/v1/adoption_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fake_adoption.h"
#include "testing/fakecloud.h"
#include "testing/manual_clock.h"
#include "testing/mdns_lab.h"
#include "testing/process.h"

namespace tavrik {
namespace {

namespace av1 = tavrik::adoption::v1;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Method paths used both to register the fake cloud's handlers and to count its calls.
constexpr char kRequestEnrollment[] = "/tavrik.adoption.v1.CloudAdoptionService/RequestEnrollment";
constexpr char kGetStatus[] = "/tavrik.adoption.v1.CloudAdoptionService/GetAdoptionStatus";

// Turns each pair of hex digits into one byte ("0aff" gives bytes 0x0a and 0xff). A trailing odd
// digit is dropped, and std::stoi throws on a pair that is not hex.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 8032, 7.1, TEST 1.
const std::string kRfcSeed =
    unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key that kRfcSeed must yield, and that seed's signature of the empty message;
// TheTestSignerIsRfc8032Ed25519 checks the test signer reproduces both.
const std::string kRfcPublic =
    unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kRfcEmptySignature = unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b");
// SHA-256 of kRfcPublic.
constexpr char kRfcFingerprint[] =
    "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";

// An identity as a controller signs it with the RFC key: its signed bytes
// and signature were made with the openssl tool, not with this program.
av1::GetInfoResponse goldenInfo() {
  // Later tests copy this answer and change one thing, so each expected result differs from the
  // golden case in exactly that change.
  av1::GetInfoResponse info;
  info.set_machine_id("mach-7f3a");
  info.mutable_boot_time()->set_seconds(1767225600);  // 2026-01-01T00:00:00Z
  info.mutable_boot_time()->set_nanos(500000000);     // not signed
  std::string enc;
  // A 32-byte encryption key counting upward from 0, so any dropped or reordered byte changes the
  // signed message.
  for (int i = 0; i < 32; ++i) enc += static_cast<char>(i);
  info.set_enc_pubkey(enc);
  // The carried signing key is the public half of kRfcSeed, so the fixed info_sig must verify
  // under it.
  info.set_sign_pubkey(kRfcPublic);
  info.mutable_hardware_info()->set_model("TVK-1000");  // not signed
  info.set_info_sig(unhex(
      "fd8b869bb2db2fcb5a35e23cc4c68ecc0ae8924ab52ccb384deb7b3b0b8905ba58d15dd277740a9145ef9bcf9d"
      "fd056443a783d0f607d6d71894f561df544c0d"));
  return info;
}

// Ties the test signer to known outputs, so the signatures it makes in later cases are checked
// against a standard and not only against itself.
TEST(AdoptSignature, TheTestSignerIsRfc8032Ed25519) {
  auto key = testkit::Ed25519Key::fromSeed(kRfcSeed);
  EXPECT_EQ(key.publicKey(), kRfcPublic);
  EXPECT_EQ(key.sign(""), kRfcEmptySignature);
}

TEST(AdoptSignature, SignedBytesAreTheControllersWireFormat) {
  EXPECT_EQ(signedInfoMessage(goldenInfo()),
            unhex("6d6163682d37663361323032362d30312d30315430303a30303a30305a000102030405060708"
                  "090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fd75a980182b10ab7d54bfed3c96407"
                  "3a0ee172f3daa62325af021a68f707511a"));
  // change edits a copy of the golden answer; timeText is the boot-time text expected inside the
  // signed bytes.
  struct Case {
    std::string name;
    std::function<void(av1::GetInfoResponse&)> change;
    std::string timeText;  // "" : no message at all
  };
  // The machine id and keys stay fixed, so only the time text varies. Negative seconds format as
  // times before the epoch; one second past year 9999 yields no message at all.
  const Case cases[] = {
      {"no boot time reads as the epoch", [](auto& i) { i.clear_boot_time(); },
       "1970-01-01T00:00:00Z"},
      {"before the epoch", [](auto& i) { i.mutable_boot_time()->set_seconds(-1); },
       "1969-12-31T23:59:59Z"},
      {"the first second of year 1",
       [](auto& i) { i.mutable_boot_time()->set_seconds(-62135596800); }, "0001-01-01T00:00:00Z"},
      {"the last second of year 9999",
       [](auto& i) { i.mutable_boot_time()->set_seconds(253402300799); }, "9999-12-31T23:59:59Z"},
      {"past year 9999", [](auto& i) { i.mutable_boot_time()->set_seconds(253402300800); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    av1::GetInfoResponse info = goldenInfo();
    c.change(info);
    // The expected bytes are machine id, time text, encryption key and signing key joined with no
    // separators, or empty when no message is expected.
    const std::string want =
        c.timeText.empty() ? "" : "mach-7f3a" + c.timeText + info.enc_pubkey() + kRfcPublic;
    EXPECT_EQ(signedInfoMessage(info), want);
  }
}

TEST(AdoptSignature, VerifyInfoSignature) {
  const auto rfcKey = testkit::Ed25519Key::fromSeed(kRfcSeed);
  const auto otherKey = testkit::Ed25519Key::generate();
  // Re-signs with the RFC key over the fake controller's own construction of the signed bytes. A
  // case can then change a signed field and still carry a matching signature, so its result shows
  // whether the changed value itself is accepted.
  auto resign = [&](av1::GetInfoResponse& i) {
    i.set_info_sig(rfcKey.sign(testkit::controllerSignedBytes(i)));
  };
  struct Case {
    std::string name;
    std::function<void(av1::GetInfoResponse&)> change;
    bool valid;
  };
  // Verification uses the key carried in the answer. A fresh key signing its own answer therefore
  // passes, while the same answer signed by another key fails.
  const Case cases[] = {
      {"golden signature made elsewhere", [](auto&) {}, true},
      {"signed here with a fresh key",
       [&](auto& i) {
         i.set_sign_pubkey(otherKey.publicKey());
         i.set_info_sig(otherKey.sign(testkit::controllerSignedBytes(i)));
       },
       true},
      {"fractions of a second are not signed", [](auto& i) { i.mutable_boot_time()->set_nanos(1); },
       true},
      {"fields outside the signature may change",
       [](auto& i) {
         i.mutable_hardware_info()->set_model("other");
         i.set_image_version("9.9");
       },
       true},
      {"an encryption key of any length",
       [&](auto& i) {
         i.set_enc_pubkey(std::string(97, 'k'));
         resign(i);
       },
       true},
      {"no boot time, signed over the epoch text",
       [&](auto& i) {
         // Once re-signed over the epoch text, an answer without a boot time verifies. Clearing it
         // without re-signing (the next case) fails, because the message then has the epoch text
         // instead of the signed time.
         i.clear_boot_time();
         resign(i);
       },
       true},
      {"no boot time, signed over the time it booted", [](auto& i) { i.clear_boot_time(); }, false},
      {"signed over another boot time",
       [](auto& i) { i.mutable_boot_time()->set_seconds(1767225601); }, false},
      {"another machine id", [](auto& i) { i.set_machine_id("mach-7f3b"); }, false},
      {"another encryption key", [](auto& i) { (*i.mutable_enc_pubkey())[0] = 'x'; }, false},
      {"signing key of 31 bytes",
       [&](auto& i) {
         i.set_sign_pubkey(kRfcPublic.substr(0, 31));
         resign(i);
       },
       false},
      {"signing key of 33 bytes",
       [&](auto& i) {
         // This key starts with the real 32 bytes and the signature is valid for them. It is still
         // refused, because the key must be exactly 32 bytes.
         i.set_sign_pubkey(kRfcPublic + "\x01");
         resign(i);
       },
       false},
      {"the answer signed by another key",
       [&](auto& i) { i.set_info_sig(otherKey.sign(testkit::controllerSignedBytes(i))); }, false},
      {"short signature", [](auto& i) { i.mutable_info_sig()->pop_back(); }, false},
      {"long signature", [](auto& i) { i.mutable_info_sig()->push_back('\0'); }, false},
      {"no signature", [](auto& i) { i.clear_info_sig(); }, false},
      {"boot time past year 9999",
       [&](auto& i) {
         // Past year 9999, signedInfoMessage is empty, and verification fails whatever signature
         // is carried.
         i.mutable_boot_time()->set_seconds(253402300800);
         resign(i);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    av1::GetInfoResponse info = goldenInfo();
    c.change(info);
    EXPECT_EQ(verifyInfoSignature(info), c.valid);
  }
  // SHA-256 of the RFC public key in lower-case hex, the form the user compares on the device.
  EXPECT_EQ(signingKeyFingerprint(kRfcPublic), kRfcFingerprint);
}

// A resolver that finds what it is told to, at once.
struct FakeDns {
  // Passed to found one by one, in order, inside browse itself, before browse returns.
  std::vector<zeroconf::Entry> entries;
  // When non-empty, the factory fails before any resolver exists; resolvers is still counted.
  std::string resolverError;
  // When non-empty, browse returns this error before reporting any entry.
  std::string browseError;
  std::string failure;  // reported after the entries
  // Counts factory calls, failing ones included; the given-host tests require 0, which means no
  // multicast at all.
  int resolvers = 0;
  // The service type and domain of the last browse, checked against kAdoptServiceType and
  // kAdoptDomain.
  std::string type, domain;

  // The factory and every resolver keep a reference to this FakeDns, so it must outlive both.
  ResolverFactory factory() {
    return [this]() -> errs::Result<std::unique_ptr<zeroconf::Resolver>> {
      ++resolvers;
      if (!resolverError.empty()) return errs::New(resolverError);
      return std::unique_ptr<zeroconf::Resolver>(std::make_unique<Resolver>(*this));
    };
  }

  class Resolver final : public zeroconf::Resolver {
   public:
    explicit Resolver(FakeDns& dns) : dns_(dns) {}
    errs::Result<std::unique_ptr<zeroconf::Browse>> browse(const std::string& type,
                                                           const std::string& domain,
                                                           zeroconf::FoundFn found,
                                                           zeroconf::FailedFn failed) override {
      dns_.type = type;
      dns_.domain = domain;
      if (!dns_.browseError.empty()) return errs::New(dns_.browseError);
      for (const auto& e : dns_.entries) found(e);
      // The failure is reported synchronously, so the verb stops browsing at once;
      // DiscoveredControllers then expects no sleep at all.
      if (!dns_.failure.empty()) failed(errs::New(dns_.failure));
      // Everything was already found, so the handle returned has nothing left to deliver.
      return std::make_unique<zeroconf::Browse>();
    }

   private:
    FakeDns& dns_;
  };
};

// Field order is instance, host, port, IPv4 list, IPv6 list; the port defaults to 7443.
zeroconf::Entry entry(std::string instance, std::string host, std::vector<std::string> ipv4,
                      std::vector<std::string> ipv6, uint16_t port = 7443) {
  return zeroconf::Entry{std::move(instance), std::move(host), port, std::move(ipv4),
                         std::move(ipv6)};
}

// Every given host yields its target without creating a resolver and without sleeping on the
// clock.
TEST(AdoptTarget, GivenHostIsDialledWithoutDiscovery) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5", "10.0.0.5:7443"},
      {"ctl-7.lab", "ctl-7.lab:7443"},
      {"ctl-7.lab:9000", "ctl-7.lab:9000"},
      {"10.0.0.5:9000", "10.0.0.5:9000"},
      {"fe80::1", "[fe80::1]:7443"},
      {"fe80::1%eth0", "[fe80::1%eth0]:7443"},
      {"[2001:db8::7]", "[2001:db8::7]:7443"},
      {"[2001:db8::7]:9000", "[2001:db8::7]:9000"},
      {"10.0.0.5:1", "10.0.0.5:1"},
      {"10.0.0.5:65535", "10.0.0.5:65535"},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    testkit::FakeClock clock;
    FakeDns dns;
    auto got = resolveControllerTarget(callctx::Context(), host, clock, dns.factory());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(dns.resolvers, 0) << "no resolver, no multicast";
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

// gRPC would dial a port past 65535 modulo 65536, and an empty one as 443.
TEST(AdoptTarget, GivenPortOutsideTheRangeIsRefused) {
  // The error quotes the whole host and the port text. "07443" and "+7443" are refused even though
  // their numbers lie in range.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5:0", "0"},         {"10.0.0.5:65536", "65536"},
      {"10.0.0.5:70000", "70000"}, {"10.0.0.5:7x", "7x"},
      {"10.0.0.5:", ""},           {"ctl-7.lab:-1", "-1"},
      {"[2001:db8::7]:", ""},      {"[2001:db8::7]:70000", "70000"},
      {"10.0.0.5:07443", "07443"}, {"ctl-7.lab:+7443", "+7443"},
  };
  for (const auto& [host, port] : cases) {
    SCOPED_TRACE(host);
    testkit::FakeClock clock;
    FakeDns dns;
    auto got = resolveControllerTarget(callctx::Context(), host, clock, dns.factory());
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().text(), "invalid --hostname \"" + host + "\": port \"" + port +
                                      "\" must be between 1 and 65535");
    EXPECT_EQ(dns.resolvers, 0);
  }
}

TEST(AdoptTarget, DiscoveredControllers) {
  const std::string kNone =
      "no TAVRIK controllers discovered on LAN; pass --hostname to target one directly";
  struct Case {
    std::string name;
    // Held by value and mutated through the factory's reference, so cases is not const and the
    // loop takes each case by reference.
    FakeDns dns;
    std::string target;  // or
    std::string error;
  };
  // In "several interfaces", the first entry seen has only a link-local IPv6 address, yet the
  // target is the IPv4 address from a later entry of the same instance. In "two", each controller
  // is listed once, in order first seen, with its host as advertised (trailing dot kept) and its
  // target.
  Case cases[] = {
      {"IPv4 and IPv6: the first IPv4 address",
       {{entry("ctl-7", "ctl-7.local.", {"10.0.0.5", "10.0.0.6"}, {"2001:db8::7"})}},
       "10.0.0.5:7443"},
      {"IPv6 only: in brackets",
       {{entry("ctl-7", "ctl-7.local.", {}, {"2001:db8::7", "2001:db8::8"}, 9000)}},
       "[2001:db8::7]:9000"},
      {"link-local: the zone stays",
       {{entry("ctl-7", "ctl-7.local", {}, {"fe80::1%eth0"})}},
       "[fe80::1%eth0]:7443"},
      {"name only", {{entry("ctl-7", "ctl-7.local", {}, {})}}, "ctl-7.local:7443"},
      {"name only, trailing dot dropped",
       {{entry("ctl-7", "ctl-7.local.", {}, {})}},
       "ctl-7.local:7443"},
      {"one controller on several interfaces and protocols counts once",
       {{entry("ctl-7", "ctl-7.local", {}, {"fe80::1%eth0"}),
         entry("ctl-7", "ctl-7.local", {"10.0.0.5"}, {}),
         entry("ctl-7", "ctl-7.local", {"10.0.0.5"}, {}),
         entry("ctl-7", "ctl-7.local", {}, {"fe80::1%wlan0"})}},
       "10.0.0.5:7443"},
      {"none", {}, "", kNone},
      {"two",
       {{entry("ctl-7", "ctl-7.local.", {"10.0.0.5"}, {}),
         entry("ctl-8", "ctl-8.local.", {}, {"fe80::8%eth0"}, 7444),
         entry("ctl-7", "ctl-7.local.", {}, {"fe80::7%eth0"})}},
       "",
       "multiple controllers discovered; specify one with --hostname:\n"
       "  ctl-7.local. (10.0.0.5:7443)\n"
       "  ctl-8.local. ([fe80::8%eth0]:7444)"},
      {"outside text is escaped",
       {{entry("a", "evil\x1b[2J.local", {}, {}), entry("b", "b.local", {"10.0.0.9"}, {})}},
       "",
       "multiple controllers discovered; specify one with --hostname:\n"
       "  evil\\x1b[2J.local (evil\\x1b[2J.local:7443)\n"
       "  b.local (10.0.0.9:7443)"},
      {"no daemon",
       {.resolverError = "Daemon not running"},
       "",
       "zeroconf resolver: Daemon not running"},
      {"browse refused",
       {.browseError = "Too many objects"},
       "",
       "zeroconf browse: Too many objects"},
      {"browser failing after an entry",
       {.entries = {entry("ctl-7", "ctl-7.local", {"10.0.0.5"}, {})},
        .failure = "Daemon connection failed"},
       "",
       "zeroconf browse: Daemon connection failed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeClock clock;
    auto got = resolveControllerTarget(callctx::Context(), "", clock, c.dns.factory());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.target);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
    // Discovery creates exactly one resolver per run, even when that creation fails.
    EXPECT_EQ(c.dns.resolvers, 1);
    if (c.dns.resolverError.empty() && c.dns.browseError.empty()) {
      EXPECT_EQ(c.dns.type, "_tavrik-adopt._tcp");
      EXPECT_EQ(c.dns.domain, "local");
      // Browsing always takes its full time unless the browser stops early.
      const std::vector<std::chrono::nanoseconds> browse = {5s};
      // One sleep of exactly kBrowseTime when the browse runs to its end; none when the browser
      // reports a failure.
      EXPECT_EQ(clock.sleeps(), c.dns.failure.empty() ? browse : decltype(browse){});
    }
  }
}

TEST(AdoptTarget, InterruptedBrowsePicksNothing) {
  testkit::FakeClock clock;
  FakeDns dns;
  dns.entries = {entry("ctl-7", "ctl-7.local", {"10.0.0.5"}, {})};
  // The context is cancelled before the browse starts. The found entry is ignored and the browse
  // ends with the context's error.
  auto [ctx, cancel] = callctx::Context().withCancel();
  cancel();
  auto got = resolveControllerTarget(ctx, "", clock, dns.factory());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "zeroconf browse: context canceled");
}

// One answer of the cloud to GetAdoptionStatus.
struct Poll {
  // A code other than OK makes the cloud answer with that gRPC error; status is used only when the
  // code is OK.
  grpc::StatusCode code = grpc::StatusCode::OK;
  av1::GetAdoptionStatusResponse::Status status = av1::GetAdoptionStatusResponse::STATUS_PENDING;
};
constexpr Poll kPending{};
constexpr Poll kConfirmed{grpc::StatusCode::OK, av1::GetAdoptionStatusResponse::STATUS_CONFIRMED};
constexpr Poll kExpired{grpc::StatusCode::OK, av1::GetAdoptionStatusResponse::STATUS_EXPIRED};
constexpr Poll kUnspecified{grpc::StatusCode::OK,
                            av1::GetAdoptionStatusResponse::STATUS_UNSPECIFIED};
constexpr Poll kUnavailable{grpc::StatusCode::UNAVAILABLE};

// The fake controller signs with kRfcSeed, so the fingerprint line is always kRfcFingerprint and
// progress() is fixed text.
class ControllerAdopt : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.useCloud(cloud_, "key-adopt");
    // An open task: its id must not reach the controller.
    std::ofstream(dir_.path() + "/task.json") << R"({"open":[{"id":"node-9"}]})";
    // Points the CLI at the task file written above; the fake controller checks that the task id
    // never reaches it.
    cli_.vars().set("TAVRIK_TASK_STATE", dir_.path() + "/task.json");
    enrollment_.set_adoption_id("adp-1");
    // The explicit length of 16 keeps the bytes after the embedded NUL, which a plain C-string
    // constructor would cut off.
    enrollment_.set_ciphertext(std::string("sealed\0\xff payload", 16));
    enrollment_.set_encapsulated_key(std::string(32, '\x07'));
    enrollment_.set_aad("aad-1");
    cloud_.onUnary<av1::RequestEnrollmentRequest, av1::RequestEnrollmentResponse>(
        kRequestEnrollment, [this](const auto&, auto* resp, const testkit::CallInfo&) {
          std::lock_guard<std::mutex> l(mu_);
          // onEnroll_ runs under mu_ before the answer is sent, so a hook can act at the moment of
          // enrollment.
          if (onEnroll_) onEnroll_();
          // A non-OK enrollFailure_ replaces the answer entirely; the enrollment is not sent with
          // it.
          if (enrollFailure_.error_code() != grpc::StatusCode::OK) return enrollFailure_;
          *resp = enrollment_;
          return grpc::Status::OK;
        });
    cloud_.onUnary<av1::GetAdoptionStatusRequest, av1::GetAdoptionStatusResponse>(
        kGetStatus, [this](const auto&, auto* resp, const testkit::CallInfo&) {
          std::lock_guard<std::mutex> l(mu_);
          // polled_ counts every call, and the index is clamped to the last answer. With {P, P,
          // C}, calls 0, 1 and 2 get P, P and C, and any fourth call gets C again.
          const Poll p = polls_.at(std::min(polled_++, polls_.size() - 1));
          if (p.code != grpc::StatusCode::OK) return grpc::Status(p.code, "status refused");
          resp->set_status(p.status);
          resp->set_controller_id("st-new");
          resp->set_hardware_fingerprint("hw-9c1e");
          return grpc::Status::OK;
        });
  }

  // The cloud's answers to the next run's status polls, in turn; the last
  // repeats.
  void polls(std::vector<Poll> p) {
    std::lock_guard<std::mutex> l(mu_);
    polls_ = std::move(p);
    polled_ = 0;
  }

  // Runs the verb through the command group that addGroupWithBench builds from
  // newControllerCommand, always with this controller and the name lab-7.
  testkit::CliResult adopt(Args extra = {}) {
    Args args = {"controller", "adopt", "--hostname", controller_.address(), "--name", "lab-7"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli_.run(testkit::addGroupWithBench<newControllerCommand>, args);
  }

  std::string progress() const {
    return "Connecting to controller at " + controller_.address() +
           "\n"
           "Discovered controller: machine_id=mach-7f3a model=\"TVK-1000\"\n"
           "Signing key SHA-256: " +
           std::string(kRfcFingerprint) +
           " (compare it with the fingerprint the controller shows)\n"
           "Cloud issued enrollment payload (adoption_id=adp-1)\n"
           "Controller applied enrollment: appliance_id=st-new org_id=org-1\n";
  }

  testing_support::TempDir dir_;
  testkit::FakeCloud cloud_;
  testkit::FakeAdoptionController controller_{testkit::Ed25519Key::fromSeed(kRfcSeed)};
  testkit::CliEnv cli_;
  std::mutex mu_;
  av1::RequestEnrollmentResponse enrollment_;
  grpc::Status enrollFailure_ = grpc::Status::OK;
  std::function<void()> onEnroll_;
  // Default: the first poll confirms, so a plain adopt() ends at once with the confirmed line.
  std::vector<Poll> polls_ = {kConfirmed};
  size_t polled_ = 0;
};

const std::string kNotYet =
    "Enrollment delivered, but controller has not yet dialled cloud over mTLS — check status "
    "with `tavrik controller list`.\n";
const std::string kConfirmedLine = "Confirmed: appliance_id=st-new hardware_fingerprint=hw-9c1e\n";

TEST_F(ControllerAdopt, AdoptsThroughTheCloudAndTheController) {
  // Two PENDING answers then CONFIRMED: three status calls with one 1 s sleep between each pair.
  polls({kPending, kPending, kConfirmed});
  auto r = adopt();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, progress() + kConfirmedLine);

  // The identity goes to the cloud as the controller gave it, with the
  // caller's credentials.
  const av1::GetInfoResponse info = controller_.info();
  auto enrolls = cloud_.callsTo(kRequestEnrollment);
  ASSERT_EQ(enrolls.size(), 1u);
  const auto req = enrolls[0].request<av1::RequestEnrollmentRequest>();
  EXPECT_EQ(req.machine_id(), "mach-7f3a");
  EXPECT_EQ(req.enc_pubkey(), info.enc_pubkey());
  EXPECT_EQ(req.sign_pubkey(), kRfcPublic);
  // Compared as serialized bytes, so the hardware info must reach the cloud unchanged, including
  // both MAC addresses.
  EXPECT_EQ(req.hardware_info().SerializeAsString(), info.hardware_info().SerializeAsString());
  EXPECT_EQ(req.hardware_info().mac_addresses_size(), 2);
  EXPECT_EQ(req.friendly_name(), "lab-7");
  EXPECT_EQ(enrolls[0].info.meta("authorization"), "Bearer key-adopt");
  // The request carries the user's bearer key and no appliance identity.
  EXPECT_FALSE(enrolls[0].info.hasMeta("x-appliance-id"));

  auto statuses = cloud_.callsTo(kGetStatus);
  ASSERT_EQ(statuses.size(), 3u);
  for (const auto& s : statuses) {
    EXPECT_EQ(s.request<av1::GetAdoptionStatusRequest>().adoption_id(), "adp-1");
    EXPECT_EQ(s.info.meta("authorization"), "Bearer key-adopt");
  }
  EXPECT_EQ(cli_.clock().sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
  // The controller was asked once each, with no metadata of ours (the fake
  // checks every call).
  EXPECT_EQ(controller_.callsTo(testkit::FakeAdoptionController::kGetInfo).size(), 1u);
  EXPECT_EQ(controller_.callsTo(testkit::FakeAdoptionController::kApply).size(), 1u);
}

TEST_F(ControllerAdopt, EnrollmentReachesTheControllerByteForByte) {
  // 70000 bytes, above 64 KiB, filled with a pattern (i*7+3, truncated to a byte) so a shifted or
  // truncated copy cannot match.
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  struct Case {
    std::string name, ciphertext, encapsulatedKey, aad;
  };
  const Case cases[] = {
      {"binary", std::string("\0\x01\xff\xfe sealed", 11), std::string(32, '\x80'),
       std::string("\0aad", 4)},
      {"empty aad", "ciphertext", "key", ""},
      {"all empty", "", "", ""},
      {"large", big, big.substr(0, 4096), big.substr(100, 300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(mu_);
      enrollment_.set_ciphertext(c.ciphertext);
      enrollment_.set_encapsulated_key(c.encapsulatedKey);
      enrollment_.set_aad(c.aad);
    }
    // The fixture is shared, so each case's enrollment reaches the last ApplyEnrollment call,
    // which is the one checked.
    auto r = adopt();
    EXPECT_EQ(r.status, 0) << r.err;
    auto applied = controller_.callsTo(testkit::FakeAdoptionController::kApply);
    ASSERT_FALSE(applied.empty());
    const auto req = applied.back().request<av1::ApplyEnrollmentRequest>();
    EXPECT_TRUE(req.ciphertext() == c.ciphertext);
    EXPECT_TRUE(req.encapsulated_key() == c.encapsulatedKey);
    EXPECT_TRUE(req.aad() == c.aad);
    EXPECT_EQ(req.adoption_id(), "adp-1");
    // Carried, never shown.
    if (!c.ciphertext.empty()) {
      EXPECT_EQ(r.out.find(c.ciphertext), std::string::npos);
    }
  }
}

// n pending answers, then last.
std::vector<Poll> pendingThen(size_t n, Poll last) {
  // Example: pendingThen(29, kConfirmed) gives 30 answers, of which only the last confirms.
  std::vector<Poll> polls(n, kPending);
  polls.push_back(last);
  return polls;
}

TEST_F(ControllerAdopt, WaitingForTheCloudsConfirmation) {
  struct Case {
    std::string name;
    std::vector<Poll> polls;
    std::string tail;  // after the progress lines
    std::string err;
    int status;
    size_t calls;
  };
  // The wait allows at most 30 polls. Unreachable and unspecified answers keep it polling, and
  // running out still exits 0 with the notice. EXPIRED, UNAUTHENTICATED and PERMISSION_DENIED end
  // the run with status 1 at that poll.
  const Case cases[] = {
      {"pending to the end", {kPending}, kNotYet, "", 0, 30},
      {"unspecified to the end", {kUnspecified}, kNotYet, "", 0, 30},
      {"cloud unreachable to the end", {kUnavailable}, kNotYet, "", 0, 30},
      {"failures are asked again",
       {kUnavailable, kUnavailable, kConfirmed},
       kConfirmedLine,
       "",
       0,
       3},
      {"confirmed on the last poll", pendingThen(29, kConfirmed), kConfirmedLine, "", 0, 30},
      {"expired",
       {kPending, kExpired},
       "",
       "tavrik: adoption adp-1 expired before the controller confirmed it; run 'tavrik "
       "controller adopt' again\n",
       1,
       2},
      {"unauthenticated",
       {kPending, Poll{grpc::StatusCode::UNAUTHENTICATED}},
       "",
       "tavrik: not signed in — run 'tavrik auth login <server>'\n",
       1,
       2},
      {"permission denied",
       {Poll{grpc::StatusCode::PERMISSION_DENIED}},
       "",
       "tavrik: not authorized — ask an Admin of your organization for access\n",
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    polls(c.polls);
    // Clock sleeps and cloud calls accumulate over runs of this fixture, so each case measures
    // only what its own run added.
    const size_t sleepsBefore = cli_.clock().sleeps().size();
    const size_t callsBefore = cloud_.callsTo(kGetStatus).size();
    auto r = adopt();
    EXPECT_EQ(r.out, progress() + c.tail);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(cloud_.callsTo(kGetStatus).size() - callsBefore, c.calls);
    // One pause of 1 s between two polls; 30 s in all at most.
    std::vector<std::chrono::nanoseconds> sleeps(cli_.clock().sleeps().begin() + sleepsBefore,
                                                 cli_.clock().sleeps().end());
    // Running out of time gives 30 sleeps, one after each poll including the last. An answer that
    // ends the wait gives calls - 1. Confirming on the 30th poll therefore gives 29 sleeps, but
    // pending to the end gives 30.
    EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>(
                          c.status == 0 && c.tail == kNotYet ? 30 : c.calls - 1, 1s));
  }
}

TEST_F(ControllerAdopt, FailuresStopBeforeTheNextStep) {
  const av1::GetInfoResponse signedInfo = controller_.info();
  const std::string kTampered =
      "tavrik: controller GetInfo: info_sig consistency check failed (response may have been "
      "tampered with on LAN)\n";
  struct Case {
    std::string name;
    Args args;  // after "controller adopt"
    std::function<void()> arrange;
    std::string out;  // progress lines shown before the failure
    std::string err;
    std::vector<size_t> calls;  // GetInfo, RequestEnrollment, ApplyEnrollment, GetAdoptionStatus
  };
  const std::string connecting = "Connecting to controller at " + controller_.address() + "\n";
  const std::string upToEnroll = connecting +
                                 "Discovered controller: machine_id=mach-7f3a model=\"TVK-1000\"\n"
                                 "Signing key SHA-256: " +
                                 std::string(kRfcFingerprint) +
                                 " (compare it with the fingerprint the controller shows)\n";
  const Args target = {"--hostname", controller_.address()};
  const Args named = {"--hostname", controller_.address(), "--name", "lab-7"};
  // The controller's port plus 65536: the same port once wrapped.
  const std::string address = controller_.address();
  // The controller's port plus 65536; for example 41234 becomes 106770. It is refused even though
  // it names the same port after wrapping.
  const std::string wrapped =
      address.substr(0, address.rfind(':') + 1) +
      std::to_string(std::stoi(address.substr(address.rfind(':') + 1)) + 65536);
  // Each case lists how many calls each step received. Every step after the failing one must show
  // 0, and stdout must stop at the failing step.
  const Case cases[] = {
      {"no name", target, [] {}, "", "tavrik: --name is required\n", {0, 0, 0, 0}},
      {"empty name",
       {"--hostname", controller_.address(), "--name", ""},
       [] {},
       "",
       "tavrik: --name is required\n",
       {0, 0, 0, 0}},
      {"no credential",
       named,
       [this] { cli_.vars().unset("TAVRIK_API_KEY"); },
       "",
       "tavrik: not configured: run 'tavrik auth login <server>', or set TAVRIK_API_KEY to run "
       "without a sign-in\n",
       {0, 0, 0, 0}},
      {"port past 65535",
       {"--hostname", wrapped, "--name", "lab-7"},
       [] {},
       "",
       "tavrik: invalid --hostname \"" + wrapped + "\": port \"" +
           wrapped.substr(wrapped.rfind(':') + 1) + "\" must be between 1 and 65535\n",
       {0, 0, 0, 0}},
      {"answer altered after signing",
       named,
       [&] {
         auto info = signedInfo;
         info.set_machine_id("mach-0000");
         controller_.setInfo(info);
       },
       connecting,
       kTampered,
       {1, 0, 0, 0}},
      {"signing key of 33 bytes, signed with it",
       named,
       [&] {
         auto info = signedInfo;
         info.set_sign_pubkey(kRfcPublic + "\x01");
         controller_.setInfo(controller_.signInfo(info));
       },
       connecting,
       kTampered,
       {1, 0, 0, 0}},
      {"GetInfo refused",
       named,
       [&] { controller_.failGetInfo(grpc::Status(grpc::StatusCode::INTERNAL, "still booting")); },
       connecting,
       "tavrik: still booting\n"
       "tavrik: debug: controller GetInfo: rpc error: code = Internal desc = still booting\n",
       {1, 0, 0, 0}},
      {"RequestEnrollment refused",
       named,
       [&] {
         std::lock_guard<std::mutex> l(mu_);
         enrollFailure_ =
             grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "machine already adopted");
       },
       upToEnroll,
       "tavrik: machine already adopted\n"
       "tavrik: debug: cloud RequestEnrollment: rpc error: code = FailedPrecondition desc = "
       "machine already adopted\n",
       {1, 1, 0, 0}},
      {"ApplyEnrollment refused",
       named,
       [&] {
         controller_.failApply(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "seal broken"));
       },
       upToEnroll + "Cloud issued enrollment payload (adoption_id=adp-1)\n",
       "tavrik: seal broken\n"
       "tavrik: debug: controller ApplyEnrollment: rpc error: code = InvalidArgument desc = "
       "seal broken\n",
       {1, 1, 1, 0}},
  };
  // Calls of each step so far, in order.
  auto calls = [this] {
    // The four counters are read before and after a run; their difference is what that run called.
    return std::vector<size_t>{
        controller_.callsTo(testkit::FakeAdoptionController::kGetInfo).size(),
        cloud_.callsTo(kRequestEnrollment).size(),
        controller_.callsTo(testkit::FakeAdoptionController::kApply).size(),
        cloud_.callsTo(kGetStatus).size()};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every fake and the credential are reset, because an earlier case may have altered them, for
    // example by unsetting TAVRIK_API_KEY.
    controller_.setInfo(signedInfo);
    controller_.failGetInfo(grpc::Status::OK);
    controller_.failApply(grpc::Status::OK);
    {
      std::lock_guard<std::mutex> l(mu_);
      enrollFailure_ = grpc::Status::OK;
    }
    cli_.useCloud(cloud_, "key-adopt");
    c.arrange();
    const std::vector<size_t> before = calls();
    // --debug adds the stderr line that carries the raw gRPC status after the user-facing message.
    Args args = {"controller", "adopt", "--debug"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = cli_.run(testkit::addGroupWithBench<newControllerCommand>, args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    std::vector<size_t> after = calls();
    for (size_t i = 0; i < after.size(); ++i) after[i] -= before[i];
    EXPECT_EQ(after, c.calls);
  }
}

TEST_F(ControllerAdopt, NothingListeningAtTheHost) {
  auto r =
      cli_.run(testkit::addGroupWithBench<newControllerCommand>,
               {"controller", "adopt", "--debug", "--hostname", "127.0.0.1:1", "--name", "lab-7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Connecting to controller at 127.0.0.1:1\n");
  EXPECT_NE(r.err.find("tavrik: debug: controller GetInfo: rpc error: code = Unavailable"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(cloud_.callsTo(kRequestEnrollment).empty());
}

TEST_F(ControllerAdopt, TheWholeLimitBoundsTheWait) {
  // 75 s of the 90 s limit pass before the enrollment arrives: 15 s remain.
  onEnroll_ = [this] { cli_.clock().advance(75s); };
  // Always PENDING, so only the overall limit can end the wait.
  polls({kPending});
  auto r = adopt();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress() + kNotYet);
  // With 75 s of the 90 s limit gone at enrollment, the wait stops after 15 sleeps of 1 s instead
  // of kConfirmWait's 30.
  EXPECT_EQ(cli_.clock().sleeps(), std::vector<std::chrono::nanoseconds>(15, 1s));
}

TEST_F(ControllerAdopt, InterruptedWaitEndsWithTheNotice) {
  polls({kPending});
  // onSleep runs at each recorded sleep. Interrupting at the third one leaves three status calls
  // made, and the run still exits 0 with the notice.
  cli_.clock().onSleep = [this] {
    if (cli_.clock().sleeps().size() == 3) cli_.interrupt();
  };
  auto r = adopt();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress() + kNotYet);
  EXPECT_EQ(cloud_.callsTo(kGetStatus).size(), 3u);
}

TEST_F(ControllerAdopt, TheBenchCopyAdoptsToo) {
  auto r = cli_.run(testkit::addGroupWithBench<newControllerCommand>,
                    {"bench", "adopt", "--hostname", controller_.address(), "--name", "lab-7"});
  // The bench path prints a deprecation line on stderr, but its stdout and exit status match
  // controller adopt.
  EXPECT_EQ(r.err, "Command \"adopt\" is deprecated, use 'tavrik controller adopt' instead\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, progress() + kConfirmedLine);
}

// The browse of a real avahi-daemon (the lab's: its own D-Bus, loopback
// only) on a clock that moves only when the test moves it: the browse ends
// once the test has seen the daemon's answers reach the verb.

// The system's resolvers, the instances their browses find seen by the test
// too, each once the verb has it.
class WatchedResolvers {
 public:
  ResolverFactory factory() {
    return [this]() -> errs::Result<std::unique_ptr<zeroconf::Resolver>> {
      // Wraps the system's resolver, so discovery goes through the real daemon; a failure to
      // create it is returned unchanged.
      auto real = zeroconf::newResolver();
      if (!real) return real.error();
      return std::unique_ptr<zeroconf::Resolver>(new Watched(std::move(*real), *this));
    };
  }
  // Waits until every one of names has been found.
  bool waitFor(const std::set<std::string>& names) {
    std::unique_lock<std::mutex> l(mu_);
    // Waits at most 30 s of real time. std::includes works on the two sorted sets and holds at
    // once for an empty names set.
    return cv_.wait_for(l, 30s, [&] {
      return std::includes(found_.begin(), found_.end(), names.begin(), names.end());
    });
  }

 private:
  class Watched final : public zeroconf::Resolver {
   public:
    Watched(std::unique_ptr<zeroconf::Resolver> real, WatchedResolvers& to)
        : real_(std::move(real)), to_(to) {}
    errs::Result<std::unique_ptr<zeroconf::Browse>> browse(const std::string& type,
                                                           const std::string& domain,
                                                           zeroconf::FoundFn found,
                                                           zeroconf::FailedFn failed) override {
      return real_->browse(
          type, domain,
          [this, found](zeroconf::Entry e) {
            // The instance name is copied before the entry is moved into found.
            const std::string instance = e.instance;
            // The verb's callback runs first and the name is recorded after it, so once waitFor
            // sees a name, the verb already holds that entry.
            found(std::move(e));
            std::lock_guard<std::mutex> l(to_.mu_);
            to_.found_.insert(instance);
            to_.cv_.notify_all();
          },
          std::move(failed));
    }

   private:
    std::unique_ptr<zeroconf::Resolver> real_;
    WatchedResolvers& to_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> found_;
};

class AdoptDiscovery : public ControllerAdopt {
 protected:
  void SetUp() override {
    ControllerAdopt::SetUp();
    // Without a usable mDNS lab the test is skipped, not failed.
    if (!lab_.skipReason().empty()) GTEST_SKIP() << lab_.skipReason();
    ASSERT_TRUE(lab_.ready());
    // The manual clock moves only when advanced, so the browse lasts until the test decides the
    // daemon's answers have arrived.
    cli_.useClock(clock_);
  }

  bool publishController(const std::string& name, int port) {
    return lab_.publish(name, "_tavrik-adopt._tcp", name + ".local", "127.0.0.1", port);
  }

  // controller adopt without --hostname; the browse ends once the verb has
  // found every one of names.
  testkit::CliResult adoptFound(const std::set<std::string>& names) {
    // The verb runs on its own thread because it blocks in the browse sleep until this thread
    // advances the clock.
    auto run = std::async(std::launch::async, [this] {
      return cli_.runWith(
          [this](const std::vector<std::string>&, Env& env) {
            // No hostname is given, so the verb browses through the watched resolvers.
            errs::Error err = adoptController({.name = "lab-7"}, env, resolvers_.factory());
            if (err) reportError(env.err, err, false);
            return err ? 1 : 0;
          },
          {});
    });
    // A sleep of kBrowseTime shows the browse has begun.
    const bool browsing = clock_.waitForSleep(kBrowseTime);
    EXPECT_TRUE(browsing) << "no browse began";
    const bool found = browsing && resolvers_.waitFor(names);
    EXPECT_TRUE(found) << "the verb did not find them all";
    // When a name never arrives, the interrupt ends the run instead of letting it go on to a
    // controller.
    if (!found) cli_.interrupt();
    // Advancing by the whole browse time ends the verb's sleep and lets it choose from what it
    // found.
    clock_.advance(kBrowseTime);
    return run.get();
  }

  testkit::MdnsLab lab_{testkit::processBusSocket()};
  testkit::ManualClock clock_;
  WatchedResolvers resolvers_;
};

TEST_F(AdoptDiscovery, NoneFound) {
  // An empty set is satisfied at once, so the browse ends with whatever the daemon has shown by
  // then.
  auto r = adoptFound({});
  EXPECT_EQ(r.err,
            "tavrik: no TAVRIK controllers discovered on LAN; pass --hostname to target one "
            "directly\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(AdoptDiscovery, OneIsReachedAtTheAddressTheDaemonResolved) {
  ASSERT_TRUE(publishController("ctl-a", controller_.plainPort()));
  // A service of another type must not count as a controller.
  ASSERT_TRUE(lab_.publish("printer", "_ipp._tcp", "printer.local", "127.0.0.2", 631));
  auto r = adoptFound({"ctl-a"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress() + kConfirmedLine);
  EXPECT_EQ(r.status, 0);
}

TEST_F(AdoptDiscovery, TwoAreNamedAndNeitherIsAdopted) {
  ASSERT_TRUE(publishController("ctl-a", controller_.plainPort()));
  // The second controller's port has nothing behind it, but with two found the verb stops before
  // dialling either one.
  ASSERT_TRUE(publishController("ctl-b", 7444));
  auto r = adoptFound({"ctl-a", "ctl-b"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> got;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u) << r.err;
  EXPECT_EQ(got[0], "tavrik: multiple controllers discovered; specify one with --hostname:");
  // The listed lines follow the daemon's arrival order, so they are sorted before comparison.
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got[1], "  ctl-a.local (" + controller_.address() + ")");
  EXPECT_EQ(got[2], "  ctl-b.local (127.0.0.1:7444)");
  EXPECT_TRUE(cloud_.callsTo(kRequestEnrollment).empty());
}

}  // namespace
}  // namespace tavrik

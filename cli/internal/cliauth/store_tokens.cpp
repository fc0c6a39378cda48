// Cached tokens (auth.json) of an account.
#include "cli/internal/cliauth/store.h"

#include <algorithm>

#include "cli/internal/cliauth/internal.h"
#include "common/pkg/textfmt/textfmt.h"

namespace cliauth {

using Clock = std::chrono::system_clock;

// A zero ExpiresAt means no expiry was recorded, and it counts as expired. Otherwise the token is
// reported expired 30 seconds early, so callers have time to refresh. For example, a token that
// expires 20 seconds from now already reads as expired.
bool CachedTokens::IsAccessTokenExpired() const {
  if (ExpiresAt == Clock::time_point{}) return true;
  return Clock::now() + std::chrono::seconds(30) > ExpiresAt;
}

// The zero time point is written as the fixed year-1 text rather than as the epoch. parseExpiry
// reads that text back as before 1900 and so returns the zero time point again, which makes an
// unset expiry survive a save and load.
std::string formatExpiry(Clock::time_point t) {
  if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The time is split into whole seconds and a nanosecond fraction. C++ division truncates toward
  // zero, so for times before the epoch the remainder comes out negative.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // The negative case is floored into a fraction in [0, 1e9). For example, ns = -1500000000 gives
  // secs -1 and frac -500000000, which becomes secs -2 and frac 500000000: 1.5 s before the epoch.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  return textfmt::formatRFC3339Nano(secs, static_cast<int32_t>(frac), false);
}

// Turns stored RFC 3339 text into a time point. Text that does not parse is an error, very early
// dates become the zero time point, and very late dates are clamped to the limit.
errs::Result<Clock::time_point> parseExpiry(const std::string& text) {
  // Lower-case letters and a leap second, as other clients may write them.
  auto t = textfmt::parseRFC3339(text, {.lowerCase = true, .leapSecond = true});
  if (!t) return errs::New("parsing time " + textfmt::quote(text) + ": not an RFC 3339 date-time");
  // Outside what the clock holds: before the year 1900 as written (the zero
  // time among them) is unset, past about 2255 that limit.
  constexpr int64_t kYear1900 = -2208988800;  // 1900-01-01T00:00:00Z
  constexpr int64_t kLimit = 9000000000;
  // Adding the offset compares the date as written in its own zone rather than in UTC. So a
  // 1900-01-01 written with a positive offset is not mistaken for unset.
  if (t->seconds + t->offset < kYear1900) return Clock::time_point{};
  // Seconds past kLimit are clamped so the conversion to the clock's duration cannot overflow. Any
  // later date saturates at the limit, though its nanoseconds are still added.
  const int64_t secs = std::min(t->seconds, kLimit);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(t->nanos)));
}

// ordered_json keeps the keys in insertion order. The refresh and ID tokens are left out when
// empty, while access_token, token_type and expires_at are always written. The output is indented
// by 2.
std::string encodeTokens(const CachedTokens& t) {
  nlohmann::ordered_json j;
  j["access_token"] = t.AccessToken;
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  if (!t.IDToken.empty()) j["id_token"] = t.IDToken;
  j["token_type"] = t.TokenType;
  j["expires_at"] = formatExpiry(t.ExpiresAt);
  return dumpJSON(j, 2);
}

// The text must be a JSON object. Each string field goes through jsonString, and the first failing
// field aborts the decode.
errs::Result<CachedTokens> decodeTokens(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return errs::New("expected a JSON object");
  CachedTokens t;
  const std::pair<const char*, std::string*> fields[] = {{"access_token", &t.AccessToken},
                                                         {"refresh_token", &t.RefreshToken},
                                                         {"id_token", &t.IDToken},
                                                         {"token_type", &t.TokenType}};
  for (const auto& [key, out] : fields) {
    if (auto err = jsonString(*parsed, key, out)) return err;
  }
  std::string expires;
  if (auto err = jsonString(*parsed, "expires_at", &expires)) return err;
  // An empty or absent expires_at leaves ExpiresAt at the zero time point, which
  // IsAccessTokenExpired treats as expired.
  if (!expires.empty()) {
    auto at = parseExpiry(expires);
    if (!at.ok()) return at.error();
    t.ExpiresAt = *at;
  }
  return t;
}

errs::Error SaveAccountTokens(const std::string& key, const CachedTokens& tokens) {
  auto path = accountTokenPath(key);
  if (!path.ok()) return path.error();
  // The file is written through writeFileAtomic rather than overwritten in place.
  return writeFileAtomic(*path, encodeTokens(tokens));
}

// Has three outcomes: an error, an empty optional when no token file exists, or the decoded
// tokens. Read and parse failures are prefixed with the account key.
errs::Result<std::optional<CachedTokens>> LoadAccountTokens(const std::string& key) {
  auto path = accountTokenPath(key);
  if (!path.ok()) return path.error();
  auto text = readFileIfExists(*path);
  if (!text.ok()) return errs::Wrap("cliauth: read tokens for " + key + ": ", text.error());
  // A missing file is not an error; it means no tokens are cached for this account.
  if (!*text) return std::optional<CachedTokens>();
  auto tokens = decodeTokens(**text);
  if (!tokens.ok()) {
    return errs::Wrap("cliauth: parse tokens for " + key + ": ", tokens.error());
  }
  return std::optional<CachedTokens>(std::move(*tokens));
}

// Removing tokens that were never saved succeeds, because removeIfExists is used. Path errors are
// returned without the account prefix.
errs::Error ClearAccountTokens(const std::string& key) {
  auto path = accountTokenPath(key);
  if (!path.ok()) return path.error();
  if (auto err = removeIfExists(*path))
    return errs::Wrap("cliauth: remove tokens for " + key + ": ", err);
  return {};
}

}  // namespace cliauth

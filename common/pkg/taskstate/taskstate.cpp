/*
 * Keeps a run's task state in a JSON file shared between processes. Update takes an exclusive
 * flock on a separate .lock file, reads and decodes the current state, and applies the caller's
 * change. It then encodes the state with Writer and replaces the file through a temporary file and
 * rename. Load reads without the lock. Every file at these names is opened without following links
 * and must be a regular file owned by the effective user. Decoding is lenient, and encoding writes
 * a fixed member order that leaves out empty fields.
 */
#include "common/pkg/taskstate/taskstate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

#include "common/pkg/boundedread/boundedread.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/jsonread/jsonread.h"
#include "common/pkg/tempfile/tempfile.h"
#include "common/pkg/textfmt/textfmt.h"

namespace taskstate {

namespace {

using Json = nlohmann::ordered_json;

// ---- operating-system errors ----

// "op path: reason", for reasons that are not the system's (errs::PathError
// words those).
errs::Error pathError(const std::string& op, const std::string& path, const std::string& reason) {
  return errs::New(op + " " + path + ": " + reason);
}

// Anything but a regular file of our own is refused.
errs::Error checkOwnFile(const struct stat& st, const std::string& path) {
  // Comparing with the effective uid refuses a file that another user left at the name in a shared
  // directory such as /tmp.
  if (!S_ISREG(st.st_mode)) return pathError("open", path, "not a regular file");
  if (st.st_uid != ::geteuid()) {
    return pathError("open", path, "owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  return {};
}

// Opens a file that lives at a well-known name in a shared directory: a
// symbolic link there is refused, as is anything but a regular file of our
// own. The error has no "taskstate:" prefix; errnoOut receives open's errno.
errs::Result<fd::Fd> openOwnFile(const std::string& path, int flags, int* errnoOut = nullptr) {
  int fd;
  do {
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP. O_NONBLOCK keeps open from waiting
    // on a FIFO before the regular-file check can refuse it. Mode 0600 applies only when O_CREAT
    // creates the file.
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // Load uses this to tell a missing file, which is an empty state, from other failures.
    if (errnoOut) *errnoOut = err;
    return errs::PathError("open", path, err);
  }
  // The Fd takes ownership here, so each early return below holds it in an owning object rather
  // than a bare descriptor.
  fd::Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errs::PathError("stat", path, errno);
  // The check is made on the opened descriptor, so it covers the very file that is then read, not
  // whatever the name points to later.
  if (auto err = checkOwnFile(st, path)) return err;
  // Reads should block as usual from here on.
  int fl = ::fcntl(fd, F_GETFL);
  // A failing fcntl is not reported, and the descriptor then stays non-blocking.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

// Refuses, before anything is made beside it, a state file path that
// openOwnFile would refuse, with the error open gives there. A missing
// file passes: Update creates it.
errs::Error checkStatePath(const std::string& path) {
  struct stat st {};
  // lstat reports a link as itself rather than its target. A missing file passes because the later
  // open creates it.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errs::PathError("open", path, errno);
  }
  // ELOOP and EISDIR reproduce the errors that open with O_NOFOLLOW would give, so both paths word
  // the refusal alike.
  if (S_ISLNK(st.st_mode)) return errs::PathError("open", path, ELOOP);
  if (S_ISDIR(st.st_mode)) return errs::PathError("open", path, EISDIR);
  return checkOwnFile(st, path);
}

// The most a state file may hold: a plan of up to 4 MiB and the run's open
// node runs, with room to spare.
constexpr size_t kMaxStateBytes = size_t{16} << 20;

// ---- times ----

using Days = std::chrono::sys_days;

// The civil year of the instant shifted by the offset.
int civilYear(const Time& t) {
  // Days are found by floor division, so local second -1 falls on day -1, the last day of 1969,
  // not on day 0.
  int64_t local = t.seconds + t.offset;
  int64_t days = local / 86400;
  if (local % 86400 < 0) --days;
  std::chrono::year_month_day ymd{Days{std::chrono::days{days}}};
  return static_cast<int>(ymd.year());
}

// The offset is written as sign, hours and minutes, and seconds within the minute are dropped.
// 19800 gives +05:30, -3600 gives -01:00, and 0 gives Z.
std::string offsetSuffix(int32_t offset) {
  if (offset == 0) return "Z";
  std::string out = offset < 0 ? "-" : "+";
  int32_t off = offset < 0 ? -offset : offset;
  int hh = off / 3600;
  int mm = off / 60 % 60;
  out += static_cast<char>('0' + hh / 10);
  out += static_cast<char>('0' + hh % 10);
  out += ':';
  out += static_cast<char>('0' + mm / 10);
  out += static_cast<char>('0' + mm % 10);
  return out;
}

// Only years 0 to 9999 fit the four-digit year that the written form has, so others are refused
// before formatting.
errs::Result<std::string> formatTime(const Time& t) {
  int year = civilYear(t);
  if (year < 0 || year > 9999) {
    return errs::New("cannot write a time in the year " + std::to_string(year) +
                     " (years 0 to 9999 only)");
  }
  // The wall clock of the zone, written as if it were UTC, then its offset.
  std::string text = textfmt::formatRFC3339Nano(t.seconds + t.offset, t.nanos, true);
  text.pop_back();  // the "Z"
  return text + offsetSuffix(t.offset);
}

// An RFC 3339 date-time such as 2024-05-01T10:00:00.5+02:00; decimals past
// the ninth add nothing.
std::optional<Time> parseTime(std::string_view s) {
  // longFraction accepts more than nine decimals.
  auto parsed = textfmt::parseRFC3339(s, {.longFraction = true});
  if (!parsed) return std::nullopt;
  Time t;
  t.seconds = parsed->seconds;
  t.nanos = parsed->nanos;
  t.offset = parsed->offset;
  return t;
}

// ---- encoding ----

// Writes compact JSON: <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 as \ufffd, floats in their shortest form (an
// exponent only below 1e-6 or from 1e21); NaN and infinities fail.
class Writer {
 public:
  // The text is built here across calls, and the caller takes it only when err stays empty.
  std::string out;
  // Only the first failure is kept. Writing goes on with a placeholder so the output stays well
  // formed, and encode checks err once at the end.
  errs::Error err;

  void string(std::string_view s) { textfmt::appendJSONString(out, s, textfmt::JSONEscape::kHTML); }

  void number(double v) {
    if (std::isnan(v) || std::isinf(v)) {
      if (!err) err = errs::New("cannot write " + textfmt::formatFloatG(v) + " as a JSON number");
      out += '0';
      return;
    }
    // Negative zero is kept as -0 rather than folded to 0.
    if (v == 0 && std::signbit(v)) {
      out += "-0";
      return;
    }
    out += textfmt::formatFloatJSON(v);
  }

  void integer(int64_t v) { out += std::to_string(v); }
  void boolean(bool v) { out += v ? "true" : "false"; }

  // Keys of an object under construction: a comma before every one but the first.
  void key(bool& first, std::string_view k) {
    if (!first) out += ',';
    first = false;
    string(k);
    out += ':';
  }

  void time(const Time& t) {
    auto text = formatTime(t);
    if (!text.ok()) {
      if (!err) err = text.error();
      out += "\"\"";
      return;
    }
    string(*text);
  }

  // Writes arbitrary JSON such as the stored plan, with members in the order ordered_json holds
  // them. Discarded and binary values have no JSON text and are written as null.
  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        break;
      case Json::value_t::boolean:
        boolean(v.get<bool>());
        break;
      case Json::value_t::number_integer:
        // Integers are written from their integer value, never through a double, so large counts
        // keep every digit.
        out += std::to_string(v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
      case Json::value_t::number_float:
        number(v.get<double>());
        break;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += ',';
          first = false;
          value(item);
        }
        out += ']';
        break;
      }
      case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [k, item] : v.items()) {
          key(first, k);
          value(item);
        }
        out += '}';
        break;
      }
      case Json::value_t::binary:
        out += "null";
        break;
    }
  }

  void outcome(const Outcome& o) {
    out += '{';
    bool first = true;
    key(first, "result");
    string(o.Result);
    if (o.Marginal) {
      key(first, "marginal");
      boolean(true);
    }
    out += '}';
  }

  void monitor(const Monitor& m) {
    out += '{';
    bool first = true;
    key(first, "id");
    string(m.ID);
    if (!m.Unit.empty()) {
      key(first, "unit");
      string(m.Unit);
    }
    if (m.Lower) {
      key(first, "lower");
      number(*m.Lower);
    }
    if (m.Upper) {
      key(first, "upper");
      number(*m.Upper);
    }
    out += '}';
  }

  // std::map walks its keys in sorted order, so the written text does not depend on insertion
  // order. each is a Writer member function applied to every value.
  template <class T, class F>
  void map(const std::map<std::string, T>& m, F each) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      key(first, k);
      (this->*each)(v);
    }
    out += '}';
  }

  // id, key, name and started_at are always written. Every other field is left out when empty,
  // zero or false, and decoding restores those same zero values.
  void node(const Node& n) {
    out += '{';
    bool first = true;
    key(first, "id");
    string(n.ID);
    if (!n.Parent.empty()) {
      key(first, "parent");
      string(n.Parent);
    }
    key(first, "key");
    string(n.Key);
    if (!n.Series.empty()) {
      key(first, "series");
      string(n.Series);
    }
    if (!n.Kind.empty()) {
      key(first, "kind");
      string(n.Kind);
    }
    key(first, "name");
    string(n.Name);
    key(first, "started_at");
    time(n.StartedAt);
    if (n.DataCount != 0) {
      key(first, "data_count");
      integer(n.DataCount);
    }
    if (!n.FailedObservations.empty()) {
      key(first, "failed_observations");
      out += '[';
      for (size_t i = 0; i < n.FailedObservations.size(); ++i) {
        if (i) out += ',';
        string(n.FailedObservations[i]);
      }
      out += ']';
    }
    if (n.Marginal) {
      key(first, "marginal");
      boolean(true);
    }
    if (!n.Children.empty()) {
      key(first, "children");
      map(n.Children, &Writer::outcome);
    }
    if (!n.Monitors.empty()) {
      key(first, "monitors");
      map(n.Monitors, &Writer::monitor);
    }
    out += '}';
  }

  // The plan is written only when it is present and not JSON null, so a null plan and an absent
  // one encode alike.
  void state(const State& s) {
    out += '{';
    bool first = true;
    if (!s.RunID.empty()) {
      key(first, "run_id");
      string(s.RunID);
    }
    key(first, "emitter_id");
    string(s.EmitterID);
    key(first, "count");
    integer(s.Count);
    if (!s.Open.empty()) {
      key(first, "open");
      out += '[';
      for (size_t i = 0; i < s.Open.size(); ++i) {
        if (i) out += ',';
        node(s.Open[i]);
      }
      out += ']';
    }
    if (!s.Attempts.empty()) {
      key(first, "attempts");
      map(s.Attempts, &Writer::integer);
    }
    if (s.Plan && !s.Plan->is_null()) {
      key(first, "plan");
      value(*s.Plan);
    }
    if (s.PlanFixed) {
      key(first, "plan_fixed");
      boolean(true);
    }
    if (!s.Top.empty()) {
      key(first, "top");
      map(s.Top, &Writer::outcome);
    }
    out += '}';
  }
};

// Any recorded error discards the whole text, so a state with a NaN limit or an unwritable time is
// never stored.
errs::Result<std::string> encode(const State& s) {
  Writer w;
  w.state(s);
  if (w.err) return w.err;
  return std::move(w.out);
}

// ---- decoding ----

// Reading the file: null leaves a field at its zero value, unknown keys are
// ignored and keys match without regard to ASCII case.

using jsonread::kindOf;
using jsonread::parserMessage;
using jsonread::readString;
using jsonread::typeError;

// Null leaves out as it was rather than resetting it.
errs::Error readBool(const Json& v, const std::string& where, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(where, "a bool", v);
  out = v.get<bool>();
  return {};
}

// nlohmann reports unsigned numbers as integers too, hence the exclusion. Unsigned values up to
// INT64_MAX are taken, while 9223372036854775808 or a float such as 1.5 fails with the "not a
// 64-bit integer" message.
errs::Error readInt(const Json& v, const std::string& where, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (v.is_number()) return errs::New(where + ": " + v.dump() + " is not a 64-bit integer");
  return typeError(where, "an integer", v);
}

// Unlike readBool and readInt, null clears the optional, so a null limit means no limit. Integer
// values convert to double.
errs::Error readFloat(const Json& v, const std::string& where, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number()) return typeError(where, "a number", v);
  out = v.get<double>();
  return {};
}

errs::Error readTime(const Json& v, const std::string& where, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(where, "an RFC 3339 time", v);
  auto t = parseTime(v.get_ref<const std::string&>());
  if (!t) {
    return errs::New(where + ": " + textfmt::quote(v.get_ref<const std::string&>()) +
                     " is not an RFC 3339 time");
  }
  out = *t;
  return {};
}

// Calls each(lower-case key, value) for the members of an object.
template <class F>
errs::Error readObject(const Json& v, const std::string& where, F each) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(where, "an object", v);
  for (const auto& [k, item] : v.items()) {
    if (auto err = each(textfmt::asciiLower(k), item)) return err;
  }
  return {};
}

// Builds dotted paths for messages, and a top-level key stands alone.
std::string member(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

// Map keys keep their case and are not lowered. Entries are added to out, which is cleared only on
// null, and an item's errors are located as where["key"].
template <class T, class F>
errs::Error readMap(const Json& v, const std::string& where, std::map<std::string, T>& out,
                    F readItem) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return typeError(where, "an object", v);
  for (const auto& [k, item] : v.items()) {
    T value{};
    if (auto err = readItem(item, where + "[" + textfmt::quote(k) + "]", value)) return err;
    out[k] = std::move(value);
  }
  return {};
}

errs::Error readOutcome(const Json& v, const std::string& where, Outcome& o) {
  return readObject(v, where, [&](const std::string& k, const Json& item) -> errs::Error {
    if (k == "result") return readString(item, member(where, "result"), o.Result);
    if (k == "marginal") return readBool(item, member(where, "marginal"), o.Marginal);
    return {};
  });
}

errs::Error readMonitor(const Json& v, const std::string& where, Monitor& m) {
  return readObject(v, where, [&](const std::string& k, const Json& item) -> errs::Error {
    if (k == "id") return readString(item, member(where, "id"), m.ID);
    if (k == "unit") return readString(item, member(where, "unit"), m.Unit);
    if (k == "lower") return readFloat(item, member(where, "lower"), m.Lower);
    if (k == "upper") return readFloat(item, member(where, "upper"), m.Upper);
    return {};
  });
}

errs::Error readNode(const Json& v, const std::string& where, Node& n) {
  return readObject(v, where, [&](const std::string& k, const Json& item) -> errs::Error {
    // The path uses the lowered key, so messages show data_count even when the file spelled it
    // otherwise.
    std::string at = member(where, k);
    if (k == "id") return readString(item, at, n.ID);
    if (k == "parent") return readString(item, at, n.Parent);
    if (k == "key") return readString(item, at, n.Key);
    if (k == "series") return readString(item, at, n.Series);
    if (k == "kind") return readString(item, at, n.Kind);
    if (k == "name") return readString(item, at, n.Name);
    if (k == "started_at") return readTime(item, at, n.StartedAt);
    if (k == "data_count") return readInt(item, at, n.DataCount);
    if (k == "failed_observations") {
      // Clearing first makes a repeated key replace the list rather than append to it.
      n.FailedObservations.clear();
      if (item.is_null()) return {};
      if (!item.is_array()) return typeError(at, "an array", item);
      for (size_t i = 0; i < item.size(); ++i) {
        std::string name;
        if (auto err = readString(item[i], at + "[" + std::to_string(i) + "]", name)) return err;
        n.FailedObservations.push_back(std::move(name));
      }
      return {};
    }
    if (k == "marginal") return readBool(item, at, n.Marginal);
    if (k == "children") return readMap(item, at, n.Children, readOutcome);
    if (k == "monitors") return readMap(item, at, n.Monitors, readMonitor);
    return {};
  });
}

errs::Error readState(const Json& v, State& s) {
  return readObject(v, "state", [&](const std::string& k, const Json& item) -> errs::Error {
    // Member paths at the top level are bare keys. "state" appears only in the type error for a
    // document that is not an object.
    const std::string& at = k;
    if (k == "run_id") return readString(item, at, s.RunID);
    if (k == "emitter_id") return readString(item, at, s.EmitterID);
    if (k == "count") return readInt(item, at, s.Count);
    if (k == "open") {
      s.Open.clear();
      if (item.is_null()) return {};
      if (!item.is_array()) return typeError(at, "an array", item);
      for (size_t i = 0; i < item.size(); ++i) {
        Node n;
        if (auto err = readNode(item[i], at + "[" + std::to_string(i) + "]", n)) return err;
        s.Open.push_back(std::move(n));
      }
      return {};
    }
    if (k == "attempts") {
      return readMap(item, at, s.Attempts, [](const Json& x, const std::string& w, int64_t& out) {
        return readInt(x, w, out);
      });
    }
    if (k == "plan") {
      // The plan is kept as raw JSON and not checked against the plan shape here.
      if (item.is_null()) {
        s.Plan.reset();
        return {};
      }
      if (!item.is_object()) return typeError(at, "an object", item);
      s.Plan = item;
      return {};
    }
    if (k == "plan_fixed") return readBool(item, at, s.PlanFixed);
    if (k == "top") return readMap(item, at, s.Top, readOutcome);
    return {};
  });
}

errs::Result<State> decode(const std::string& text, const std::string& path) {
  State s;
  // An empty file, as Update's O_CREAT leaves on first use, decodes to the zero State.
  if (text.empty()) return s;
  auto parseError = [&](errs::Error cause) {
    return errs::Wrap("taskstate: parse " + path + ": ", std::move(cause));
  };
  Json doc;
  try {
    // Json::parse throws on bad text, and parserMessage turns the exception into the message.
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return parseError(errs::New(parserMessage(e)));
  }
  if (auto err = readState(doc, s)) return parseError(err);
  return s;
}

errs::Result<State> readOpenFile(int fd, const std::string& path) {
  // A file longer than kMaxStateBytes is refused as too long instead of being truncated and
  // misparsed.
  auto text = boundedread::readAll(fd, kMaxStateBytes);
  if (!text.ok()) {
    if (boundedread::isTooLong(text.error())) {
      return errs::Wrap("taskstate: read: " + path + " is ", text.error());
    }
    return errs::Wrap("taskstate: read: read " + path + ": ", text.error());
  }
  return decode(*text, path);
}

// Replaces the file at path by data: a reader sees the old content or the
// new, never a part, and a failure leaves the old content in place. The
// temporary file goes on every way out, a terminating signal's too.
errs::Error replaceFile(const std::string& path, const std::string& data) {
  // The temporary file sits in the same directory, so the final rename replaces the name
  // atomically on one filesystem.
  const std::string prefix = path + ".tmp-";
  int err = 0;
  auto temp = tempfile::TempFile::create(prefix, 0600, &err);
  if (!temp) return errs::PathError("create", prefix + "XXXXXX", err);
  if (int e = fd::writeAll(temp->fd(), data)) return errs::PathError("write", temp->path(), e);
  // Syncing before the rename puts the new content on disk before the name points to it, so a
  // crash does not leave an empty or partial state under the real name.
  if (::fsync(temp->fd()) != 0) return errs::PathError("sync", temp->path(), errno);
  if (temp->file().close() != 0) return errs::PathError("close", temp->path(), errno);
  if (int e = temp->commit(path)) return errs::PathError("rename", temp->path(), e);
  return {};
}

errs::Error lockExclusive(int fd, const std::string& path) {
  // Blocks until no other process holds the lock, retrying when a signal interrupts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errs::PathError("lock", path, errno);
  }
  return {};
}

}  // namespace

Time Time::now() { return at(std::chrono::system_clock::now()); }

Time Time::at(std::chrono::system_clock::time_point tp) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  // Division truncates, so times before 1970 need the fix below: -1 ns becomes seconds -1 and
  // nanos 999999999.
  t.seconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  if (t.nanos < 0) {
    t.nanos += 1000000000;
    --t.seconds;
  }
  std::tm local{};
  time_t secs = static_cast<time_t>(t.seconds);
  ::localtime_r(&secs, &local);
  t.offset = static_cast<int32_t>(local.tm_gmtoff);
  return t;
}

// The offset plays no part here: seconds and nanos already name the instant in UTC.
std::chrono::system_clock::time_point Time::point() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// The last open node is the innermost, and null means no node is open.
Node* State::Innermost() { return Open.empty() ? nullptr : &Open.back(); }

// Open must not be empty, since back() and pop_back() on an empty vector are undefined.
Node State::Pop() {
  Node n = std::move(Open.back());
  Open.pop_back();
  return n;
}

// Refuses at INT64_MAX rather than letting ++Count overflow. The emitter ID is made once per
// state, and the first call returns count 1.
errs::Result<std::pair<std::string, int64_t>> State::Next() {
  if (Count == std::numeric_limits<int64_t>::max()) {
    return errs::New("taskstate: the event count is at its limit (" + std::to_string(Count) +
                     "): no further event of this run can be numbered");
  }
  if (EmitterID.empty()) {
    uuid_t id;
    ::uuid_generate_random(id);
    // 36 characters of lower-case UUID text plus the terminating NUL.
    char text[37];
    ::uuid_unparse_lower(id, text);
    EmitterID = text;
  }
  ++Count;
  return std::pair{EmitterID, Count};
}

SeriesRecord Node::RecordSeries(const std::string& name, const Monitor& monitor,
                                const MonitorSeries* series) {
  MonitorSeries none;
  // A null series is read as a default MonitorSeries, so the record is still made.
  const MonitorSeries& s = series ? *series : none;
  SeriesRecord rec;
  rec.Attrs["tavrik.observation.name"] = name;
  rec.Attrs["tavrik.observation.verdict"] = s.verdict;
  rec.Attrs["tavrik.observation.series.rows"] = std::to_string(s.count);
  if (!monitor.Unit.empty()) rec.Attrs["tavrik.observation.unit"] = monitor.Unit;
  if (monitor.Lower) rec.Attrs["tavrik.observation.lower"] = textfmt::formatFloatG(*monitor.Lower);
  if (monitor.Upper) rec.Attrs["tavrik.observation.upper"] = textfmt::formatFloatG(*monitor.Upper);
  // The time span is written only when both first and last are known.
  if (s.first && s.last) {
    auto utc = [](StationTime t) {
      // Nanoseconds outside one second carry into the seconds.
      int64_t secs = t.seconds + t.nanos / 1000000000;
      int32_t nanos = t.nanos % 1000000000;
      if (nanos < 0) {
        nanos += 1000000000;
        --secs;
      }
      return textfmt::formatRFC3339Nano(secs, nanos, true);
    };
    rec.Attrs["tavrik.observation.series.from"] = utc(*s.first);
    rec.Attrs["tavrik.observation.series.to"] = utc(*s.last);
  }

  // For example, "Monitored vbat: 3 samples, 3.9 to 4.2 V (marginal)". The range is added only
  // when there are samples.
  rec.Body = "Monitored " + name + ": " + std::to_string(s.count) + " samples";
  if (s.count != 0) {
    rec.Body += ", " + textfmt::formatFloatG(s.min) + " to " + textfmt::formatFloatG(s.max);
    if (!monitor.Unit.empty()) rec.Body += " " + monitor.Unit;
  }
  if (s.verdict == "fail") {
    rec.Body += " (fail)";
    // Besides building the record, a fail verdict adds the name to the node's failed observations
    // and a marginal one marks the node marginal.
    FailedObservations.push_back(name);
    rec.Failed = true;
  } else if (s.verdict == "marginal") {
    rec.Body += " (marginal)";
    Marginal = true;
  }
  return rec;
}

std::string taskStatePath() {
  const char* set = std::getenv("TAVRIK_TASK_STATE");
  // A set but empty variable counts as unset.
  if (set && *set) return set;
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = tmp && *tmp ? tmp : "/tmp";
  // lexically_normal drops doubled separators, so TMPDIR /var/tmp/ gives
  // /var/tmp/tavrik-task.json.
  return (dir / "tavrik-task.json").lexically_normal().string();
}

// No lock is taken. Because replaceFile renames whole files, a concurrent Update shows either the
// old state or the new. A missing file is the zero State, while any other open failure is an
// error.
errs::Result<State> Load(const std::string& path) {
  int openErrno = 0;
  auto file = openOwnFile(path, O_RDONLY, &openErrno);
  if (!file.ok()) {
    if (openErrno == ENOENT) return State{};
    return errs::Wrap("taskstate: open: ", file.error());
  }
  return readOpenFile(file->get(), path);
}

// The steps must run in order. The path is checked before a lock file is made beside it, and the
// lock is taken before reading. The read, change and rewrite then run under the lock, so
// concurrent Updates cannot lose each other's changes.
errs::Error Update(const std::string& path, const std::function<errs::Error(State&)>& change) {
  // A directory, device or pipe at the path gets no lock file beside it.
  if (auto err = checkStatePath(path)) return errs::Wrap("taskstate: open: ", err);
  // The lock lives in a file of its own, since the state file itself is
  // replaced by every rewrite.
  std::string lockPath = path + ".lock";
  auto lock = openOwnFile(lockPath, O_RDWR | O_CREAT);
  if (!lock.ok()) return errs::Wrap("taskstate: open: ", lock.error());
  if (auto err = lockExclusive(lock->get(), lockPath)) return errs::Wrap("taskstate: lock: ", err);

  // O_CREAT makes an empty state file on first use, and that empty file decodes to the zero State.
  auto file = openOwnFile(path, O_RDONLY | O_CREAT);
  if (!file.ok()) return errs::Wrap("taskstate: open: ", file.error());
  auto state = readOpenFile(file->get(), path);
  // The error already carries its "taskstate:" wording, so it is returned as is.
  if (!state.ok()) return state.error();

  // A change that fails leaves the file untouched, and its error goes back unwrapped.
  if (auto err = change(*state)) return err;

  auto text = encode(*state);
  if (!text.ok()) return errs::Wrap("taskstate: encode: ", text.error());
  if (auto err = replaceFile(path, *text)) return errs::Wrap("taskstate: write: ", err);
  return {};
}

}  // namespace taskstate

// A query's answer as a table, CSV or JSON, and the file of --output.
// The writers hand their text on in large pieces and copy no cell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <streambuf>
#include <unordered_map>

#include "cli/cmd/tavrik/data/data.h"
#include "cli/internal/cmdutil/output.h"
#include "common/pkg/errs/errnotext.h"
#include "common/pkg/fd/fd.h"
#include "common/pkg/tempfile/tempfile.h"
#include "common/pkg/textfmt/bytescan.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Text collected for out and handed on once it is large.
class Chunked {
 public:
  explicit Chunked(std::ostream& out) : out_(out) { text_.reserve(kChunk + 4096); }
  std::string& text() { return text_; }
  // False once a write to out failed.
  bool drain(bool all = false) {
    if (text_.empty() || (!all && text_.size() < kChunk)) return static_cast<bool>(out_);
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
    return static_cast<bool>(out_);
  }

 private:
  std::ostream& out_;
  std::string text_;
};

errs::Error writeFailed() { return errs::New("write failed"); }

// The answer's cells as the table shows them: as they are, or escaped for
// the terminal when they hold controls or bytes that are not UTF-8; with
// their widths, measured once.
class AnswerCells final : public TableCells {
 public:
  explicit AnswerCells(const QueryAnswer& a) : a_(a) {
    widths_.reserve(a.cellCount());
    starts_.reserve(a.rowCount());
    for (size_t r = 0; r < a.rowCount(); ++r) {
      starts_.push_back(widths_.size());
      for (std::string_view v : a.row(r)) {
        if (printableASCII(v)) {
          widths_.push_back(static_cast<uint32_t>(v.size()));
          continue;
        }
        if (!textfmt::isTerminalSafe(v)) {
          escaped_[widths_.size()] = textfmt::terminalSafe(v);
          v = escaped_[widths_.size()];
        }
        widths_.push_back(static_cast<uint32_t>(textfmt::displayWidth(v)));
      }
    }
  }
  size_t rowCount() const override { return a_.rowCount(); }
  size_t cellCount(size_t row) const override { return a_.row(row).size(); }
  std::string_view cell(size_t row, size_t col) const override {
    if (!escaped_.empty()) {
      if (auto it = escaped_.find(starts_[row] + col); it != escaped_.end()) return it->second;
    }
    return a_.row(row)[col];
  }
  size_t width(size_t row, size_t col) const override { return widths_[starts_[row] + col]; }

 private:
  static bool printableASCII(std::string_view s) {
    return textfmt::findByte<true, '\x7f'>(s) == s.size();
  }

  const QueryAnswer& a_;
  std::vector<uint32_t> widths_;
  std::vector<size_t> starts_;
  std::unordered_map<size_t, std::string> escaped_;  // by cell index
};

// A CSV field is quoted when it holds a comma, a double quote, CR or LF, begins
// with white space (Unicode's too), or is exactly \. (an end marker to some readers).
bool csvNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (textfmt::findByte<false, ',', '"', '\r', '\n'>(f) != f.size()) return true;
  auto c0 = static_cast<unsigned char>(f[0]);
  if (c0 < 0x80) return c0 == ' ' || (c0 >= '\t' && c0 <= '\r');
  return textfmt::trimSpace(f).data() != f.data() || textfmt::trimSpace(f).empty();
}

// One record; forTerminal escapes each field's controls first, so the
// quotes fit what is shown.
template <class Fields>
void appendCSVRecord(std::string& out, const Fields& fields, bool forTerminal) {
  bool first = true;
  std::string escaped;
  for (std::string_view field : fields) {
    if (!first) out += ',';
    first = false;
    if (forTerminal && textfmt::findByte<true, '\x7f'>(field) != field.size()) {
      escaped = terminalSafeKeepingTabs(field);
      field = escaped;
    }
    if (!csvNeedsQuotes(field)) {
      out += field;
      continue;
    }
    out += '"';
    for (size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"')) {
      out += field.substr(0, q + 1);
      out += '"';
      field.remove_prefix(q + 1);
    }
    out += field;
    out += '"';
  }
  out += '\n';
}

// One member of the JSON objects: its name, encoded once, and the columns
// that carry it (a repeated name takes the last column the row reaches).
struct Member {
  std::string prefix;  // line break, indent, "name": and a blank
  std::vector<size_t> columns;
};

std::vector<Member> jsonMembers(const std::vector<std::string_view>& names) {
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Byte order: string_view compares as unsigned char.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::vector<Member> members;
  for (size_t i = 0; i < order.size(); ++i) {
    std::string_view name = names[order[i]];
    if (i == 0 || name != names[order[i - 1]]) {
      Member m;
      m.prefix = "\n    ";
      textfmt::appendJSONString(m.prefix, name, textfmt::JSONEscape::kHTML);
      m.prefix += ": ";
      members.push_back(std::move(m));
    }
    members.back().columns.push_back(order[i]);
  }
  return members;
}

// An ostream's writes on a file descriptor, unbuffered (the writers hand
// on large pieces); the first failure's errno is kept.
class FdBuf final : public std::streambuf {
 public:
  void setFd(int fd) { fd_ = fd; }
  int error() const { return err_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (err_ != 0) return 0;
    err_ = fd::writeAll(fd_, std::string_view(s, static_cast<size_t>(n)));
    return err_ == 0 ? n : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  int fd_ = -1;
  int err_ = 0;
};

errs::Error createFailed(const std::string& path, int err) {
  return errs::New("create output file: open " + path + ": " + errs::ErrnoText(err));
}

// A new file beside target, its name hidden, created with mode (less the umask).
std::optional<tempfile::TempFile> createBeside(const std::string& target, mode_t mode, int* err) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return tempfile::TempFile::create(dir + "." + base + ".tmp-", mode, err);
}

}  // namespace

errs::Result<QueryFormat> parseQueryFormat(const std::string& format) {
  if (format == "table") return QueryFormat::Table;
  if (format == "csv") return QueryFormat::CSV;
  if (format == "json") return QueryFormat::JSON;
  return errs::User("unknown format " + textfmt::quote(format) + " (use table, csv, or json)");
}

errs::Error writeTable(std::ostream& out, const QueryAnswer& answer) {
  if (answer.rowCount() == 0) {
    out << "No results.\n";
    return out ? errs::Error() : writeFailed();
  }
  std::vector<std::string> headings;
  headings.reserve(answer.columns().size());
  for (std::string_view name : answer.columns()) headings.push_back(textfmt::terminalSafe(name));
  if (!streamTable(out, headings, AnswerCells(answer))) return writeFailed();
  out << '\n' << answer.rowCount() << " row(s)\n";
  return out ? errs::Error() : writeFailed();
}

errs::Error writeCSV(std::ostream& out, const QueryAnswer& answer, bool forTerminal) {
  Chunked w(out);
  appendCSVRecord(w.text(), answer.columns(), forTerminal);
  for (size_t r = 0; r < answer.rowCount(); ++r) {
    appendCSVRecord(w.text(), answer.row(r), forTerminal);
    if (!w.drain()) return writeFailed();
  }
  return w.drain(true) ? errs::Error() : writeFailed();
}

errs::Error writeJSON(std::ostream& out, const QueryAnswer& answer) {
  Chunked w(out);
  std::string& text = w.text();
  if (answer.rowCount() == 0) {
    text += "null\n";
    return w.drain(true) ? errs::Error() : writeFailed();
  }
  const std::vector<Member> members = jsonMembers(answer.columns());
  text += '[';
  for (size_t r = 0; r < answer.rowCount(); ++r) {
    text += r == 0 ? "\n  {" : ",\n  {";
    const auto row = answer.row(r);
    bool any = false;
    for (const Member& m : members) {
      auto col = std::find_if(m.columns.rbegin(), m.columns.rend(),
                              [&](size_t c) { return c < row.size(); });
      if (col == m.columns.rend()) continue;
      if (any) text += ',';
      any = true;
      text += m.prefix;
      textfmt::appendJSONString(text, row[*col], textfmt::JSONEscape::kHTML);
    }
    text += any ? "\n  }" : "}";
    if (!w.drain()) return writeFailed();
  }
  text += "\n]\n";
  return w.drain(true) ? errs::Error() : writeFailed();
}

// ---- the output file ----

struct OutputFile::Impl {
  std::string path;                        // as the user gave it, for messages
  std::string target;                      // where the file ends up: path, or the file a link names
  std::optional<tempfile::TempFile> temp;  // none when written in place
  fd::Fd direct;                           // the file itself, when written in place
  bool regular = false;                    // a regular file written in place, emptied on first use
  bool started = false;
  bool committed = false;
  FdBuf buf;
  std::ostream stream{&buf};

  ~Impl() {
    // A file emptied in place is left empty rather than half written.
    if (!committed && regular && started) (void)::ftruncate(direct.get(), 0);
  }

  fd::Fd& file() { return temp ? temp->file() : direct; }

  errs::Error failed(const std::string& op, int err) {
    return errs::New("write output file: " + op + " " + path + ": " + errs::ErrnoText(err));
  }
};

OutputFile::OutputFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutputFile::~OutputFile() = default;

errs::Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->target = path;
  bool inPlace = false;
  int err = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    if (err != ENOENT) return createFailed(path, err);
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0) {
      // A link to nowhere: open creates what it names.
      inPlace = true;
    } else {
      auto temp = createBeside(path, 0666, &err);
      if (!temp) return createFailed(path, err);
      impl->temp.emplace(std::move(*temp));
    }
  } else if (S_ISDIR(st.st_mode)) {
    return createFailed(path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    inPlace = true;  // a device, a pipe or a socket
  } else {
    // An existing file: refused where the shell's > would be refused, and
    // replaced keeping its mode (and owner, where that is allowed).
    fd::Fd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!probe.valid()) return createFailed(path, errno);
    probe.reset();
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      impl->target = real;
      std::free(real);
    }
    if (auto temp = createBeside(impl->target, 0600, &err)) {
      if (::fchown(temp->fd(), st.st_uid, st.st_gid) != 0) {
        // Not ours to give away: the file becomes the caller's.
      }
      (void)::fchmod(temp->fd(), st.st_mode & 07777);
      impl->temp.emplace(std::move(*temp));
    } else {
      // The folder takes no new file: write the file itself.
      inPlace = true;
      impl->regular = true;
    }
  }
  if (inPlace) {
    int flags = O_WRONLY | O_CLOEXEC | (impl->regular ? 0 : O_CREAT | O_TRUNC);
    impl->direct.reset(::open(path.c_str(), flags, 0666));
    if (!impl->direct.valid()) return createFailed(path, errno);
  }
  impl->buf.setFd(impl->file().get());
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(impl)));
}

std::ostream& OutputFile::stream() {
  if (!impl_->started && impl_->regular && ::ftruncate(impl_->direct.get(), 0) != 0) {
    impl_->stream.setstate(std::ios::badbit);
  }
  impl_->started = true;
  return impl_->stream;
}

errs::Error OutputFile::commit() {
  Impl& f = *impl_;
  if (f.committed) return {};
  if (f.buf.error() != 0) return f.failed("write", f.buf.error());
  if (!f.stream) return f.failed("write", EIO);
  if (f.file().close() != 0) return f.failed("close", errno);
  if (f.temp) {
    if (int err = f.temp->commit(f.target)) return f.failed("rename", err);
  }
  f.committed = true;
  return {};
}

errs::Error writeOutput(std::ostream& out, bool outIsTerminal, OutputFile* file, QueryFormat format,
                        const QueryAnswer& answer) {
  std::ostream& w = file != nullptr ? file->stream() : out;
  errs::Error err;
  switch (format) {
    case QueryFormat::Table:
      err = writeTable(w, answer);
      break;
    case QueryFormat::CSV:
      err = writeCSV(w, answer, file == nullptr && outIsTerminal);
      break;
    case QueryFormat::JSON:
      err = writeJSON(w, answer);
      break;
  }
  if (file != nullptr) {
    if (auto c = file->commit()) return c;
    return err;
  }
  // A failed write to standard output stopped the writer; the root reports
  // it once the command is done.
  return {};
}

}  // namespace tavrik

// QueryDataResponse read from the wire in place:
//   QueryDataResponse: 1 columns (QueryColumn), 2 rows (DataRow), 3 total_rows
//   QueryColumn: 1 name, 2 type      DataRow: 1 values (repeated string)
// Unknown fields, and known ones of another wire type, are skipped as the
// protobuf library skips them; a repeated singular field keeps its last value.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "cli/cmd/tavrik/data/data.h"

namespace tavrik {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  size_t consumed() const { return pos_; }

  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos_ < s_.size(); shift += 7) {
      auto b = static_cast<unsigned char>(s_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  // The next field's number and wire type.
  bool tag(uint32_t* field, uint32_t* type) {
    auto t = varint();
    if (!t || (*t >> 3) == 0 || (*t >> 3) > 0x1FFFFFFF) return false;
    *field = static_cast<uint32_t>(*t >> 3);
    *type = static_cast<uint32_t>(*t & 7);
    return true;
  }

  std::optional<std::string_view> bytes() {
    auto n = varint();
    if (!n || *n > s_.size() - pos_) return std::nullopt;
    std::string_view v = s_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

  bool skip(uint32_t type) {
    switch (type) {
      case kVarint:
        return varint().has_value();
      case kFixed64:
        return advance(8);
      case kLen:
        return bytes().has_value();
      case kFixed32:
        return advance(4);
      default:
        return false;  // groups are not part of this schema
    }
  }

 private:
  bool advance(size_t n) {
    if (n > s_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The top level of a message in pieces: its tags and lengths may span two
// pieces, and so may a column or a row, which is then copied whole.
class PieceReader {
 public:
  PieceReader(std::span<const std::string_view> pieces, std::deque<std::string>& copies)
      : pieces_(pieces), copies_(copies) {
    skipEmpty();
  }
  bool done() const { return i_ == pieces_.size(); }

  std::optional<uint64_t> varint() {
    if (done()) return std::nullopt;
    // Whole in this piece, the common case.
    if (pieces_[i_].size() - pos_ >= 10) {
      Reader r(pieces_[i_].substr(pos_, 10));
      auto v = r.varint();
      if (v) advance(r.consumed());
      return v;
    }
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && !done(); shift += 7) {
      auto b = static_cast<unsigned char>(pieces_[i_][pos_]);
      advance(1);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  bool tag(uint32_t* field, uint32_t* type) {
    auto t = varint();
    if (!t || (*t >> 3) == 0 || (*t >> 3) > 0x1FFFFFFF) return false;
    *field = static_cast<uint32_t>(*t >> 3);
    *type = static_cast<uint32_t>(*t & 7);
    return true;
  }

  std::optional<std::string_view> bytes() {
    auto n = varint();
    if (!n) return std::nullopt;
    if (done()) return *n == 0 ? std::optional<std::string_view>("") : std::nullopt;
    std::string_view here = pieces_[i_].substr(pos_);
    if (*n <= here.size()) {
      advance(*n);
      return here.substr(0, *n);
    }
    std::string whole;
    while (whole.size() < *n) {
      if (done()) return std::nullopt;
      here = pieces_[i_].substr(pos_, *n - whole.size());
      whole += here;
      advance(here.size());
    }
    return copies_.emplace_back(std::move(whole));
  }

  bool skip(uint32_t type) {
    switch (type) {
      case kVarint:
        return varint().has_value();
      case kFixed64:
        return skipBytes(8);
      case kLen: {
        auto n = varint();
        return n && skipBytes(*n);
      }
      case kFixed32:
        return skipBytes(4);
      default:
        return false;
    }
  }

 private:
  void advance(size_t n) {
    pos_ += n;
    if (pos_ == pieces_[i_].size()) {
      ++i_;
      pos_ = 0;
      skipEmpty();
    }
  }
  void skipEmpty() {
    while (i_ < pieces_.size() && pieces_[i_].empty()) ++i_;
  }
  bool skipBytes(uint64_t n) {
    while (n > 0) {
      if (done()) return false;
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, pieces_[i_].size() - pos_));
      advance(k);
      n -= k;
    }
    return true;
  }

  std::span<const std::string_view> pieces_;
  std::deque<std::string>& copies_;
  size_t i_ = 0;
  size_t pos_ = 0;
};

errs::Error malformed() { return errs::New("the answer is not a QueryDataResponse"); }

// The field of the given number in msg, each occurrence.
template <class Fn>
bool eachLen(std::string_view msg, uint32_t want, Fn&& fn) {
  Reader r(msg);
  while (!r.done()) {
    uint32_t field = 0, type = 0;
    if (!r.tag(&field, &type)) return false;
    if (field == want && type == kLen) {
      auto v = r.bytes();
      if (!v) return false;
      fn(*v);
    } else if (!r.skip(type)) {
      return false;
    }
  }
  return true;
}

}  // namespace

errs::Result<QueryAnswer> QueryAnswer::parse(std::string_view wire,
                                             std::shared_ptr<const void> owner) {
  return parse(std::span<const std::string_view>(&wire, 1), std::move(owner));
}

errs::Result<QueryAnswer> QueryAnswer::parse(std::span<const std::string_view> pieces,
                                             std::shared_ptr<const void> owner) {
  QueryAnswer a;
  a.owner_ = std::move(owner);
  // Each value takes at least two bytes on the wire: room for all of them
  // at once, of which only the pages used are ever touched.
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  a.cells_.reserve(size / 2);
  PieceReader r(pieces, a.spanning_);
  while (!r.done()) {
    uint32_t field = 0, type = 0;
    if (!r.tag(&field, &type)) return malformed();
    if ((field != 1 && field != 2) || type != kLen) {
      if (!r.skip(type)) return malformed();
      continue;
    }
    auto msg = r.bytes();
    if (!msg) return malformed();
    bool ok;
    if (field == 1) {
      std::string_view name;
      ok = eachLen(*msg, 1, [&](std::string_view v) { name = v; });
      a.columns_.push_back(name);
    } else {
      ok = eachLen(*msg, 1, [&](std::string_view v) { a.cells_.push_back(v); });
      a.starts_.push_back(a.cells_.size());
    }
    if (!ok) return malformed();
  }
  return a;
}

errs::Result<QueryAnswer> QueryAnswer::parse(std::string wire) {
  auto owned = std::make_shared<const std::string>(std::move(wire));
  std::string_view view = *owned;
  return parse(view, std::move(owned));
}

}  // namespace tavrik

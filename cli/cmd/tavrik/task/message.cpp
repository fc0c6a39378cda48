/*
 * Fills placeholders in a message from a string map with a small template interpreter. run() scans
 * for "{{", applies the "-" trim markers, finds the matching "}}" with findClose and hands the
 * action's bytes to action(). action() splits them with tokens() and evaluates a field, the dot, a
 * quoted text, an index call or a lone comment. Parse errors name the template "message" and the
 * action's line; evaluation errors add the column and the operand as written. logEvent builds a
 * message record from the result and keeps the unrendered text when rendering fails.
 */
#include "cli/cmd/tavrik/task/message.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/pkg/otelattrs/otelattrs.h"
#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

constexpr char kTemplateName[] = "message";

bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes of 0x80 and above count as name characters, so UTF-8 field names pass. '-' does not, which
// is why a key like "rail-name" needs index.
bool isFieldChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// An action's words: fields, the dot, identifiers and quoted texts.
struct Token {
  enum Kind { Field, Dot, Word, Text } kind;
  std::string text;  // the field's name, the word, the text's value
  std::string raw;   // as written
  size_t pos;        // offset in the message
};

// Holds references to the message and the data, so it must not outlive them; renderMessage builds
// and runs it in one expression.
class Renderer {
 public:
  Renderer(const std::string& message, const std::map<std::string, std::string>& data)
      : msg_(message), data_(data) {}

  errs::Result<std::string> run() {
    std::string out;
    size_t i = 0;
    for (;;) {
      const size_t open = msg_.find("{{", i);
      if (open == std::string::npos) {
        out += msg_.substr(i);
        return out;
      }
      // The text since the previous action is kept apart so that a "{{- " trim affects only it and
      // never output already emitted.
      std::string text = msg_.substr(i, open - i);
      size_t body = open + 2;
      // "{{- " trims the white space before the action.
      if (body + 1 < msg_.size() && msg_[body] == '-' && isSpaceChar(msg_[body + 1])) {
        while (!text.empty() && isSpaceChar(text.back())) text.pop_back();
        // Skips both the "-" and the white space character required after it, so the action body
        // starts after them.
        body += 2;
      }
      out += text;
      const size_t close = findClose(body);
      // The error names the line of the "{{", not the end of the message.
      if (close == std::string::npos) return parseError(open, "unclosed action");
      size_t end = close;
      size_t next = close + 2;
      // " -}}" trims the white space after it.
      if (end >= body + 2 && msg_[end - 1] == '-' && isSpaceChar(msg_[end - 2])) {
        // A trim marker needs white space before the "-", and end drops that pair so tokens()
        // never sees them. For "a  {{- .volts -}}  b" this keeps "a", renders ".volts", skips the
        // two spaces and gives "a4.2b".
        end -= 2;
        while (next < msg_.size() && isSpaceChar(msg_[next])) ++next;
      }
      auto value = action(open, body, end);
      if (!value) return value.error();
      out += *value;
      i = next;
    }
  }

 private:
  // The "}}" that ends the action, outside quoted texts and comments.
  size_t findClose(size_t from) const {
    size_t i = from;
    while (i < msg_.size() && isSpaceChar(msg_[i])) ++i;
    // Only a comment that opens the action is skipped as a whole; an unterminated comment makes
    // the action unclosed.
    if (msg_.compare(i, 2, "/*") == 0) {
      const size_t end = msg_.find("*/", i + 2);
      if (end == std::string::npos) return std::string::npos;
      i = end + 2;
    }
    for (; i + 1 < msg_.size(); ++i) {
      if (msg_[i] == '"') {
        // A backslash skips the next character, so an escaped quote does not end the text. An
        // unterminated quote runs to the end of the message and leaves the action unclosed, as
        // "{{\"open}}" shows in the tests.
        for (++i; i < msg_.size() && msg_[i] != '"'; ++i) {
          if (msg_[i] == '\\') ++i;
        }
        continue;
      }
      if (msg_[i] == '}' && msg_[i + 1] == '}') return i;
    }
    return std::string::npos;
  }

  int lineAt(size_t pos) const {
    // Lines count from 1: the number of newlines before pos, plus one.
    return 1 + static_cast<int>(std::count(msg_.begin(), msg_.begin() + pos, '\n'));
  }

  errs::Error parseError(size_t pos, const std::string& what) const {
    return errs::New(std::string("template: ") + kTemplateName + ":" + std::to_string(lineAt(pos)) +
                     ": " + what);
  }

  errs::Error execError(const Token& at, const std::string& what) const {
    const size_t nl = msg_.rfind('\n', at.pos == 0 ? 0 : at.pos - 1);
    const size_t col = nl == std::string::npos || nl >= at.pos ? at.pos : at.pos - (nl + 1);
    return errs::New(std::string("template: ") + kTemplateName + ":" +
                     std::to_string(lineAt(at.pos)) + ":" + std::to_string(col) + ": executing \"" +
                     kTemplateName + "\" at <" + at.raw + ">: " + what);
  }

  errs::Result<std::vector<Token>> tokens(size_t open, size_t from, size_t to) const {
    std::vector<Token> out;
    size_t i = from;
    while (i < to) {
      const char c = msg_[i];
      if (isSpaceChar(c)) {
        ++i;
        continue;
      }
      const size_t start = i;
      // A comment is allowed only as the action's sole content: a token before it, or anything but
      // white space between its end and the action's end, is a parse error.
      if (c == '/' && msg_.compare(i, 2, "/*") == 0) {
        const size_t end = msg_.find("*/", i + 2);
        i = end + 2;
        if (!out.empty() || msg_.find_first_not_of(" \t\r\n", i) < to) {
          return parseError(open, "comment ends before closing delimiter");
        }
        continue;
      }
      if (c == '.') {
        ++i;
        while (i < to && (isFieldChar(msg_[i]) || msg_[i] == '.')) ++i;
        // A field must end at white space or at the end of the action, so "{{.volts|x}}" fails on
        // "|".
        if (i < to && !isSpaceChar(msg_[i])) {
          return parseError(open,
                            "unexpected " + textfmt::quote(msg_.substr(i, 1)) + " in operand");
        }
        const std::string raw = msg_.substr(start, i - start);
        // A lone "." stands for the whole map. Otherwise the name loses its leading dot but keeps
        // any later dots, which action() reports as an evaluation error.
        out.push_back(raw == "." ? Token{Token::Dot, "", raw, start}
                                 : Token{Token::Field, raw.substr(1), raw, start});
        continue;
      }
      if (c == '"') {
        std::string value;
        for (++i; i < to && msg_[i] != '"'; ++i) {
          if (msg_[i] == '\\' && i + 1 < to) {
            const char e = msg_[++i];
            // Only \n and \t are translated; any other escaped character is taken literally, so \"
            // yields a quote.
            value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          } else {
            value += msg_[i];
          }
        }
        // Reaching the action's end without a closing quote is a parse error.
        if (i >= to) return parseError(open, "unterminated quoted string");
        ++i;
        out.push_back({Token::Text, value, msg_.substr(start, i - start), start});
        continue;
      }
      if (isFieldChar(c)) {
        while (i < to && isFieldChar(msg_[i])) ++i;
        const std::string word = msg_.substr(start, i - start);
        out.push_back({Token::Word, word, word, start});
        continue;
      }
      // Any other character that starts a token, such as "|" or "(", is refused here.
      return parseError(open, "unexpected " + textfmt::quote(msg_.substr(i, 1)) + " in command");
    }
    return out;
  }

  std::string wholeMap() const {
    std::string out = "map[";
    bool first = true;
    // std::map iterates in key order, so the output is sorted. With the test's data, "_n1" comes
    // before "empty" because "_" sorts before the lower-case letters.
    for (const auto& [k, v] : data_) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + v;
    }
    return out + "]";
  }

  errs::Result<std::string> action(size_t open, size_t from, size_t to) const {
    auto words = tokens(open, from, to);
    if (!words) return words.error();
    const std::vector<Token>& t = *words;
    if (t.empty()) {
      // A comment alone renders as nothing; braces with nothing are an error.
      if (msg_.find("/*", from) < to) return std::string();
      return parseError(open, "missing value for command");
    }
    // index is the only function accepted, with exactly the dot and one quoted key. A key the data
    // lacks renders as empty, unlike a missing field.
    if (t[0].kind == Token::Word) {
      if (t[0].text != "index") {
        return parseError(open, "function " + textfmt::quote(t[0].text) + " not defined");
      }
      if (t.size() != 3 || t[1].kind != Token::Dot || t[2].kind != Token::Text) {
        return parseError(open, "index takes the dot and a quoted key, as {{index . \"key\"}}");
      }
      auto it = data_.find(t[2].text);
      return it == data_.end() ? std::string() : it->second;
    }
    // Any other action holds exactly one token; the error quotes the second token as written.
    if (t.size() > 1) {
      return parseError(open, "unexpected " + textfmt::quote(t[1].raw) + " in operand");
    }
    switch (t[0].kind) {
      case Token::Dot:
        return wholeMap();
      case Token::Text:
        return t[0].text;
      default: {
        // A dotted name such as "volts.x" cannot be evaluated on a string value; the error names
        // the part after the first dot.
        const size_t dot = t[0].text.find('.');
        if (dot != std::string::npos) {
          return execError(t[0],
                           "can't evaluate field " + t[0].text.substr(dot + 1) + " in type string");
        }
        auto it = data_.find(t[0].text);
        if (it == data_.end()) {
          // A missing key is an evaluation error carrying the line, the column and the operand as
          // written.
          return execError(t[0], "map has no entry for key " + textfmt::quote(t[0].text));
        }
        return it->second;
      }
    }
  }

  const std::string& msg_;
  const std::map<std::string, std::string>& data_;
};

}  // namespace

errs::Result<std::string> renderMessage(const std::string& message,
                                        const std::map<std::string, std::string>& data) {
  return Renderer(message, data).run();
}

std::pair<taskEvent, errs::Error> logEvent(const taskstate::Node* node, const std::string& level,
                                           const std::string& message, const std::string& code,
                                           const std::map<std::string, std::string>& data) {
  auto rendered = renderMessage(message, data);
  // On failure the message is kept unrendered. The tests show the event's taskID follows the
  // node's ID and is empty for a null node.
  taskEvent e = messageEvent(node, level, rendered ? *rendered : message);
  // The data is attached as pairs whether or not rendering succeeded, and the code attribute is
  // set only when it is non-empty.
  e.pairs = data;
  if (!code.empty()) e.attrs[otelattrs::kCode] = code;
  // rendered.error() is returned either way; the tests treat it as false after a successful
  // render.
  return {std::move(e), rendered.error()};
}

}  // namespace tavrik

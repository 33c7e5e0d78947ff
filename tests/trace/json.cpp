/*
 * Recursive-descent parsing of a JSON text into a tree of Value nodes. parse() runs one Parser
 * over the text; value() looks at the first character and hands over to string(), number() or
 * literal(), calling itself for members and items. They share the position pos, which each leaves
 * just after what it read, and the error text. A false return passes straight up through the
 * callers, and then the tree may be half filled.
 */
#include "json.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace json {

namespace {

struct Parser {
  // Only a reference: the text must outlive the parser.
  const std::string &s;
  size_t pos = 0;
  std::string error;

  explicit Parser(const std::string &text) : s(text) {}

  // Keeps the first message only, and returns false so that callers can write return fail(...).
  bool fail(const char *what)
  {
    if (error.empty()) error = std::string(what) + " at offset " + std::to_string(pos);
    return false;
  }
  void ws()
  {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) pos++;
  }
  // Near the end of the text compare() sees a shorter piece, so "tru" fails without reading past
  // the end. What follows the word is left to the caller: in "truex" the x is refused there.
  bool literal(const char *word)
  {
    size_t n = strlen(word);
    if (s.compare(pos, n, word) != 0) return fail("bad literal");
    pos += n;
    return true;
  }
  static int hex(char c)
  {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Expects pos at the opening quote and leaves it after the closing one, with the decoded bytes
  // in *out.
  bool string(std::string *out)
  {
    if (pos >= s.size() || s[pos] != '"') return fail("string expected");
    pos++;
    out->clear();
    while (pos < s.size() && s[pos] != '"') {
      // Unsigned, so that bytes from 0x80 up are not taken for control characters.
      unsigned char c = (unsigned char)s[pos];
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        *out += (char)c;
        pos++;
        continue;
      }
      if (++pos >= s.size()) return fail("unfinished escape");
      char e = s[pos++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          if (pos + 4 > s.size()) return fail("short \\u escape");
          // Four digits, high one first: 00ff gives 255 and so the single byte 0xFF, while 20ac
          // gives the three bytes E2 82 AC.
          unsigned cp = 0;
          for (int k = 0; k < 4; k++) {
            int h = hex(s[pos + k]);
            if (h < 0) return fail("bad \\u escape");
            cp = cp * 16 + (unsigned)h;
          }
          pos += 4;
          /* Code points below 256 stand for bytes here; others as UTF-8. */
          if (cp < 0x100) {
            *out += (char)cp;
          } else if (cp < 0x800) {
            *out += (char)(0xC0 | (cp >> 6));
            *out += (char)(0x80 | (cp & 0x3F));
          } else {
            *out += (char)(0xE0 | (cp >> 12));
            *out += (char)(0x80 | ((cp >> 6) & 0x3F));
            *out += (char)(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return fail("bad escape");
      }
    }
    if (pos >= s.size()) return fail("unterminated string");
    pos++;
    return true;
  }
  // Checks the grammar by hand, since strtod alone would accept more, such as hexadecimal or
  // "inf".
  bool number(Value *v)
  {
    size_t start = pos;
    if (pos < s.size() && s[pos] == '-') pos++;
    if (pos >= s.size() || !isdigit((unsigned char)s[pos])) return fail("digit expected");
    // A leading zero stands alone: in "01" only the 0 is read, and the caller then refuses the 1.
    if (s[pos] == '0') pos++;
    else while (pos < s.size() && isdigit((unsigned char)s[pos])) pos++;
    if (pos < s.size() && s[pos] == '.') {
      pos++;
      if (pos >= s.size() || !isdigit((unsigned char)s[pos])) return fail("digit expected after '.'");
      while (pos < s.size() && isdigit((unsigned char)s[pos])) pos++;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      pos++;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) pos++;
      if (pos >= s.size() || !isdigit((unsigned char)s[pos])) return fail("digit expected in exponent");
      while (pos < s.size() && isdigit((unsigned char)s[pos])) pos++;
    }
    v->kind = Value::Number;
    v->text = s.substr(start, pos - start);
    v->num = strtod(v->text.c_str(), nullptr);
    return true;
  }
  bool value(Value *v, int depth)
  {
    // The outermost value has depth 0, so a value inside 64 containers is still read and one
    // inside 65 is not. This bounds the recursion.
    if (depth > 64) return fail("nested too deeply");
    ws();
    if (pos >= s.size()) return fail("value expected");
    char c = s[pos];
    if (c == '{') {
      v->kind = Value::Object;
      pos++;
      ws();
      if (pos < s.size() && s[pos] == '}') {
        pos++;
        return true;
      }
      // After a comma the loop demands another key, so {"a":1,} fails with "string expected".
      for (;;) {
        ws();
        std::string key;
        if (!string(&key)) return false;
        ws();
        if (pos >= s.size() || s[pos] != ':') return fail("':' expected");
        pos++;
        // Must come before members[key], which inserts the key.
        if (v->members.count(key)) return fail("duplicate key");
        if (!value(&v->members[key], depth + 1)) return false;
        ws();
        if (pos < s.size() && s[pos] == ',') {
          pos++;
          continue;
        }
        if (pos < s.size() && s[pos] == '}') {
          pos++;
          return true;
        }
        return fail("',' or '}' expected");
      }
    }
    if (c == '[') {
      v->kind = Value::Array;
      pos++;
      ws();
      if (pos < s.size() && s[pos] == ']') {
        pos++;
        return true;
      }
      for (;;) {
        // The item is built in place. Nested calls add only to that item's own lists, so the
        // reference to it stays valid.
        v->items.emplace_back();
        if (!value(&v->items.back(), depth + 1)) return false;
        ws();
        if (pos < s.size() && s[pos] == ',') {
          pos++;
          continue;
        }
        if (pos < s.size() && s[pos] == ']') {
          pos++;
          return true;
        }
        return fail("',' or ']' expected");
      }
    }
    if (c == '"') {
      v->kind = Value::String;
      return string(&v->text);
    }
    if (c == 't' || c == 'f') {
      v->kind = Value::Bool;
      v->b = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v->kind = Value::Null;
      return literal("null");
    }
    // Any other character ends up here and fails as a missing digit.
    return number(v);
  }
};

// The shared answer for absent keys. It lives as long as the program, so lookups can be chained
// through keys that do not exist.
const Value null_value;

}  // namespace

// Never inserts. An absent key and one holding null look alike here; has() tells them apart.
const Value &Value::operator[](const std::string &k) const
{
  if (kind != Object) return null_value;
  auto it = members.find(k);
  return it == members.end() ? null_value : it->second;
}

bool parse(const std::string &text, Value *out, std::string *error)
{
  Parser p(text);
  *out = Value();
  if (!p.value(out, 0)) {
    *error = p.error;
    return false;
  }
  // White space may follow the value, nothing else: "1 2" is refused at offset 2.
  p.ws();
  if (p.pos != text.size()) {
    *error = "text after the value at offset " + std::to_string(p.pos);
    return false;
  }
  return true;
}

}  // namespace json

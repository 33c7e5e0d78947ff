/* A small strict JSON parser for checking vorntrace's output: the whole
 * text must be one value (RFC 8259 grammar), numbers keep their text. */
#ifndef VORN_TESTS_TRACE_JSON_H
#define VORN_TESTS_TRACE_JSON_H

#include <map>
#include <string>
#include <vector>

namespace json {

struct Value {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::string text;                 /* the number's text, or the string */
  std::vector<Value> items;         /* array */
  std::map<std::string, Value> members;

  bool has(const std::string &k) const { return kind == Object && members.count(k) != 0; }
  const Value &operator[](const std::string &k) const;   /* Null when absent */
  const std::string &str() const { return text; }
};

/* Parses text; on error returns false with a message naming the offset. */
bool parse(const std::string &text, Value *out, std::string *error);

}  // namespace json

#endif

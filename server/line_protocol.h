/* The line protocol of the demo server, as its clients and the plain C++
 * peer server of the benchmark speak it (the runtime's server parses with
 * compiled patterns instead).
 *
 *   request:  <id> <GET|SET|ADD> <key>[ <number>]\n
 *   answer:   <id> <count> <result>\n      (result: OK, the number, NONE)
 *             ERR <count>\n                (a line that is not a request)
 *
 * <count> is the number of lines the connection has had answered, this one
 * included.  SET stores the number under the key; GET answers it (NONE when
 * the key has none); ADD adds the number (to 0 for a new key) and answers
 * the sum.  Keys are [a-z][a-z0-9_]* of at most kMaxKey bytes, numbers and
 * ids at most 9 digits.  A line longer than kMaxLine bytes is not a request.
 */
#ifndef VORN_SERVER_LINE_PROTOCOL_H
#define VORN_SERVER_LINE_PROTOCOL_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace line {

constexpr size_t kMaxLine = 200;
constexpr size_t kMaxKey = 32;
constexpr size_t kMaxAnswer = 40;

enum Kind { K_GET = 0, K_SET = 1, K_ADD = 2, K_BAD = 3, K_COUNT = 4 };
inline const char *kind_name(int k)
{
  static const char *const names[K_COUNT] = {"GET", "SET", "ADD", "bad"};
  return k >= 0 && k < K_COUNT ? names[k] : "?";
}

struct Request {
  long id = 0;
  Kind kind = K_BAD;
  std::string key;
  long number = 0;
};

/* A number of 1 to 9 digits at text[*pos], moving *pos past it. */
inline bool parse_number(const char *text, size_t len, size_t *pos, long *out)
{
  size_t p = *pos;
  long n = 0;
  while (p < len && p - *pos < 10 && text[p] >= '0' && text[p] <= '9') n = n * 10 + (text[p++] - '0');
  if (p == *pos || p - *pos > 9) return false;
  *pos = p;
  *out = n;
  return true;
}

/* One line without its newline; false (kind K_BAD) when it is no request. */
inline bool parse_request(const char *text, size_t len, Request *r)
{
  r->kind = K_BAD;
  size_t p = 0;
  if (len > kMaxLine || !parse_number(text, len, &p, &r->id) || p >= len || text[p++] != ' ') return false;
  static const char *const cmds[3] = {"GET ", "SET ", "ADD "};
  int kind = -1;
  for (int k = 0; k < 3; k++)
    if (len - p >= 4 && std::string(text + p, 4) == cmds[k]) kind = k;
  if (kind < 0) return false;
  p += 4;
  size_t k0 = p;
  if (p >= len || !(text[p] >= 'a' && text[p] <= 'z')) return false;
  while (p < len && ((text[p] >= 'a' && text[p] <= 'z') || (text[p] >= '0' && text[p] <= '9') || text[p] == '_')) p++;
  if (p - k0 > kMaxKey) return false;
  r->key.assign(text + k0, p - k0);
  if (kind == K_GET) {
    if (p != len) return false;
  } else if (p >= len || text[p++] != ' ' || !parse_number(text, len, &p, &r->number) || p != len) {
    return false;
  }
  r->kind = (Kind)kind;
  return true;
}

/* The answer line (newline included) into buf (at least kMaxAnswer bytes);
 * its length.  has_value/value: what the key holds after the request. */
inline size_t format_answer(char *buf, Kind kind, long id, long count, bool has_value, long value)
{
  int n;
  if (kind == K_BAD) n = snprintf(buf, kMaxAnswer, "ERR %ld\n", count);
  else if (kind == K_SET) n = snprintf(buf, kMaxAnswer, "%ld %ld OK\n", id, count);
  else if (!has_value) n = snprintf(buf, kMaxAnswer, "%ld %ld NONE\n", id, count);
  else n = snprintf(buf, kMaxAnswer, "%ld %ld %ld\n", id, count, value);
  return n > 0 ? (size_t)n : 0;
}

}  // namespace line

#endif

/* Two primitives written as a native-code author writes them. */
#include <string.h>

#include <vorn.h>

/* tiny_join(list of strings, separator): one new string. */
VORN_EXPORT value tiny_join(value list, value sep)
{
  VORN_PARAM2(list, sep);
  VORN_LOCAL2(res, cell);
  mlsize_t total = 0, seplen = vorn_string_length(sep), n = 0;
  for (cell = list; cell != VORN_EMPTY_LIST; cell = vorn_field(cell, 1)) {
    total += vorn_string_length(vorn_field(cell, 0));
    n++;
  }
  if (n > 1) total += (n - 1) * seplen;
  res = vorn_alloc_string(total);
  /* Nothing allocates from here on: plain pointers into the heap hold. */
  unsigned char *out = vorn_bytes_val(res);
  for (cell = list; cell != VORN_EMPTY_LIST; cell = vorn_field(cell, 1)) {
    value s = vorn_field(cell, 0);
    memcpy(out, vorn_string_val(s), vorn_string_length(s));
    out += vorn_string_length(s);
    if (vorn_field(cell, 1) != VORN_EMPTY_LIST) {
      memcpy(out, vorn_string_val(sep), seplen);
      out += seplen;
    }
  }
  VORN_RETURN(res);
}

/* tiny_div(a, b): a / b, Invalid_argument for b = 0. */
VORN_EXPORT value tiny_div(value a, value b)
{
  if (vorn_int_val(b) == 0) vorn_invalid_argument("tiny_div: division by zero");
  return vorn_val_int(vorn_int_val(a) / vorn_int_val(b));
}

/* Intrusive singly linked lists, shared by the worker pool and select. */
#include "winlist.h"

// Helpers that only read or rewrite links, never allocating or freeing records; length and concat
// need a chain that ends in null.
VORN_OSLAYER_API void vorn_win32_list_init(LPLIST lst)
{
  lst->lpNext = NULL;
}

VORN_OSLAYER_API void vorn_win32_list_cleanup(LPLIST lst)
{
  lst->lpNext = NULL;
}

VORN_OSLAYER_API LPLIST vorn_win32_list_next(LPLIST lst)
{
  return lst->lpNext;
}

VORN_OSLAYER_API void vorn_win32_list_next_set(LPLIST lst, LPLIST next)
{
  lst->lpNext = next;
}

VORN_OSLAYER_API int vorn_win32_list_length(LPLIST lst)
{
  int length = 0;
  for (LPLIST l = lst; l != NULL; l = l->lpNext) length++;
  return length;
}

VORN_OSLAYER_API LPLIST vorn_win32_list_concat(LPLIST lsta, LPLIST lstb)
{
  if (lsta == NULL) return lstb;
  if (lstb != NULL) {
    // Walks lsta only, so prepending a single link takes constant time; a link present in both
    // lists would form a cycle.
    LPLIST last = lsta;
    while (last->lpNext != NULL) last = last->lpNext;
    last->lpNext = lstb;
  }
  return lsta;
}

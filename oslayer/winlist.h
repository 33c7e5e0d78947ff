/* Intrusive singly linked lists: a record to be chained puts a LIST as its
 * first field, so the record and its link share one address.  A list is a
 * pointer to its first link; null is the empty list. */
#ifndef VORN_OSLAYER_WINLIST_H
#define VORN_OSLAYER_WINLIST_H

#include "unixsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _LIST *LPLIST;
typedef struct _LIST {
  LPLIST lpNext;
} LIST;

VORN_OSLAYER_API void vorn_win32_list_init(LPLIST lst);
VORN_OSLAYER_API void vorn_win32_list_cleanup(LPLIST lst);
VORN_OSLAYER_API LPLIST vorn_win32_list_next(LPLIST lst);
VORN_OSLAYER_API void vorn_win32_list_next_set(LPLIST lst, LPLIST next);
/* Links from lst to the end, lst included; 0 for null. */
VORN_OSLAYER_API int vorn_win32_list_length(LPLIST lst);
/* lsta followed by lstb (lsta's last link is changed). */
VORN_OSLAYER_API LPLIST vorn_win32_list_concat(LPLIST lsta, LPLIST lstb);

#ifdef __cplusplus
}
#endif

#endif

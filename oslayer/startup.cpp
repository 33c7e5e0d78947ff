/* Library start-up and clean-up: Winsock, the process's own identifier and
 * the worker pool. */
#include "unixsupport.h"
#include "winworker.h"

VORN_OSLAYER_API value vorn_win32_process_id = vorn_val_int(0);

VORN_OSLAYER_API value vorn_unix_startup(value unit)
{
  WSADATA wsa_data;
  HANDLE self = GetCurrentProcess();
  HANDLE process = NULL;

  WSAStartup(MAKEWORD(2, 0), &wsa_data);
  /* A real, inheritable handle to ourselves: the pseudo-handle means
   * "the current process" in whichever process uses it. */
  DuplicateHandle(self, self, self, &process, 0, TRUE, DUPLICATE_SAME_ACCESS);
  vorn_win32_process_id = vorn_val_int((intnat)process);
  vorn_win32_worker_init();
  return VORN_UNIT;
}

VORN_OSLAYER_API value vorn_unix_cleanup(value unit)
{
  vorn_win32_worker_cleanup();
  WSACleanup();
  return VORN_UNIT;
}

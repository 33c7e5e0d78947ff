/* Descriptor input and output.  Every transfer picks the Win32 file calls
 * for handles and the Winsock calls for sockets by the record's kind.
 * Byte-string transfers go through a local buffer: host strings may move
 * while the runtime lock is released. */
#include "unixsupport.h"
#include "fileio.h"

#include <string.h>

/* Open flags by constructor position, folded once per table. */
static const int open_access_flags[15] = {
  (int)GENERIC_READ,                  /* read only */
  (int)GENERIC_WRITE,                 /* write only */
  (int)(GENERIC_READ | GENERIC_WRITE),/* read and write */
  0,                                  /* no effect on Win32 */
  FILE_APPEND_DATA,                   /* append */
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0
};

static const int open_create_flags[15] = {
  0, 0, 0, 0, 0,
  _O_CREAT,                           /* create */
  _O_TRUNC,                           /* truncate */
  _O_EXCL,                            /* exclusive creation */
  0, 0, 0, 0, 0, 0, 0
};

static const int open_share_flags[15] = {
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  FILE_SHARE_DELETE,                  /* allow deletion while open */
  0, 0
};

static const int open_cloexec_flags[15] = {
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  CLOEXEC,                            /* close on exec */
  KEEPEXEC                            /* keep on exec */
};

/* Move methods by seek command: from the start, the current position,
 * the end. */
static const DWORD seek_command_table[3] = { FILE_BEGIN, FILE_CURRENT, FILE_END };

/* The largest host integer. */
#define VORN_MAX_INT ((intnat)0x3FFFFFFF)

VORN_OSLAYER_API value vorn_unix_open(value path, value flags, value perm)
{
  VORN_PARAM3(path, flags, perm);
  vorn_unix_check_path(path, "open");
  DWORD access = (DWORD)vorn_convert_flag_list(flags, open_access_flags);
  DWORD share = (DWORD)vorn_convert_flag_list(flags, open_share_flags)
                | FILE_SHARE_READ | FILE_SHARE_WRITE;
  int create = vorn_convert_flag_list(flags, open_create_flags);
  int cloexec = vorn_convert_flag_list(flags, open_cloexec_flags);

  DWORD disposition;
  if ((create & _O_CREAT) && (create & _O_EXCL))
    disposition = CREATE_NEW;
  else if ((create & _O_CREAT) && (create & _O_TRUNC))
    disposition = CREATE_ALWAYS;
  else if (create & _O_TRUNC)
    disposition = TRUNCATE_EXISTING;
  else if (create & _O_CREAT)
    disposition = OPEN_ALWAYS;
  else
    disposition = OPEN_EXISTING;

  /* Only the owner-write bit of perm means anything, and only when the
   * file may be created. */
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if ((create & _O_CREAT) && (vorn_int_val(perm) & 0200) == 0)
    attributes = FILE_ATTRIBUTE_READONLY;

  BOOL inherit;
  if (cloexec & CLOEXEC)
    inherit = FALSE;
  else if (cloexec & KEEPEXEC)
    inherit = TRUE;
  else
    inherit = vorn_unix_cloexec_default == 0;
  SECURITY_ATTRIBUTES attr = { sizeof(SECURITY_ATTRIBUTES), NULL, inherit };

  wchar_t *wpath = vorn_stat_strdup_to_utf16(vorn_string_val(path));
  HANDLE h = CreateFileW(wpath, access, share, &attr, disposition, attributes, NULL);
  vorn_stat_free(wpath);
  if (h == INVALID_HANDLE_VALUE) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("open", path);
  }
  /* Append opens start at the end of the file.  The 64-bit call is used so
   * that files of 4 GiB and more open too. */
  if (access & FILE_APPEND_DATA) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(h, zero, NULL, FILE_END)) {
      vorn_win32_maperr(GetLastError());
      CloseHandle(h);
      vorn_uerror("open", path);
    }
  }
  VORN_RETURN(vorn_win32_alloc_handle(h));
}

VORN_OSLAYER_API value vorn_unix_close(value fd)
{
  if (vorn_descr_kind_val(fd) == KIND_SOCKET) {
    if (closesocket(vorn_socket_val(fd)) != 0) {
      vorn_win32_maperr(WSAGetLastError());
      vorn_uerror("close", 0);
    }
    return VORN_UNIT;
  }
  /* A C runtime descriptor owns the handle: closing it closes both. */
  int crt_fd = vorn_win32_get_CRT_fd(fd);
  if (crt_fd != -1) {
    if (_close(crt_fd) != 0) vorn_uerror("close", 0);
    return VORN_UNIT;
  }
  if (!CloseHandle(vorn_handle_val(fd))) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("close", 0);
  }
  return VORN_UNIT;
}

/* One read of at most len bytes into dst, outside the runtime lock.
 * Returns the count; *err gets the Win32/Winsock error or 0.  A broken
 * pipe is the end of the file. */
static DWORD read_descr(value fd, char *dst, DWORD len, DWORD *err)
{
  DWORD count = 0;
  *err = 0;
  if (vorn_descr_kind_val(fd) == KIND_SOCKET) {
    SOCKET s = vorn_socket_val(fd);
    vorn_enter_blocking_section();
    int r = recv(s, dst, (int)len, 0);
    if (r == SOCKET_ERROR) *err = WSAGetLastError();
    vorn_leave_blocking_section();
    count = r == SOCKET_ERROR ? 0 : (DWORD)r;
  } else {
    HANDLE h = vorn_handle_val(fd);
    vorn_enter_blocking_section();
    if (!ReadFile(h, dst, len, &count, NULL)) *err = GetLastError();
    vorn_leave_blocking_section();
  }
  if (*err == ERROR_BROKEN_PIPE) {
    *err = 0;
    count = 0;
  }
  return count;
}

/* One write of len bytes from src, outside the runtime lock.  Returns the
 * count; *err gets the Win32/Winsock error or 0. */
static DWORD write_descr(value fd, const char *src, DWORD len, DWORD *err)
{
  DWORD count = 0;
  *err = 0;
  if (vorn_descr_kind_val(fd) == KIND_SOCKET) {
    SOCKET s = vorn_socket_val(fd);
    vorn_enter_blocking_section();
    int r = send(s, src, (int)len, 0);
    if (r == SOCKET_ERROR) *err = WSAGetLastError();
    vorn_leave_blocking_section();
    count = r == SOCKET_ERROR ? 0 : (DWORD)r;
  } else {
    HANDLE h = vorn_handle_val(fd);
    vorn_enter_blocking_section();
    if (!WriteFile(h, src, len, &count, NULL)) *err = GetLastError();
    vorn_leave_blocking_section();
  }
  return count;
}

VORN_OSLAYER_API value vorn_unix_read(value fd, value buf, value ofs, value len)
{
  VORN_PARAM1(buf);
  char iobuf[UNIX_BUFFER_SIZE];
  intnat numbytes = vorn_int_val(len);
  if (numbytes > UNIX_BUFFER_SIZE) numbytes = UNIX_BUFFER_SIZE;
  DWORD err;
  DWORD count = read_descr(fd, iobuf, (DWORD)numbytes, &err);
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("read", 0);
  }
  memmove(vorn_bytes_val(buf) + vorn_int_val(ofs), iobuf, count);
  VORN_RETURN(vorn_val_int(count));
}

VORN_OSLAYER_API value vorn_unix_read_bigarray(value fd, value buf, value ofs, value len)
{
  VORN_PARAM4(fd, buf, ofs, len);
  /* Big-array data never moves: the system reads straight into it. */
  char *data = (char *)vorn_ba_data_val(buf) + vorn_int_val(ofs);
  DWORD err;
  DWORD count = read_descr(fd, data, (DWORD)vorn_int_val(len), &err);
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("read_bigarray", 0);
  }
  VORN_RETURN(vorn_val_int(count));
}

VORN_OSLAYER_API value vorn_unix_write(value fd, value buf, value vofs, value vlen)
{
  VORN_PARAM2(fd, buf);
  char iobuf[UNIX_BUFFER_SIZE];
  intnat ofs = vorn_int_val(vofs);
  intnat len = vorn_int_val(vlen);
  intnat written = 0;
  while (len > 0) {
    intnat numbytes = len > UNIX_BUFFER_SIZE ? UNIX_BUFFER_SIZE : len;
    memmove(iobuf, vorn_bytes_val(buf) + ofs, numbytes);
    DWORD err;
    DWORD count = write_descr(fd, iobuf, (DWORD)numbytes, &err);
    if (err != 0) {
      /* A non-blocking socket that took part of the data: report it. */
      if (err == WSAEWOULDBLOCK && written > 0) break;
      vorn_win32_maperr(err);
      vorn_uerror("write", 0);
    }
    /* A call that moved nothing without an error would loop for ever. */
    if (count == 0) break;
    written += count;
    ofs += count;
    len -= count;
  }
  VORN_RETURN(vorn_val_int(written));
}

VORN_OSLAYER_API value vorn_unix_write_bigarray(value fd, value buf, value vofs, value vlen,
                                                value single)
{
  VORN_PARAM5(fd, buf, vofs, vlen, single);
  intnat ofs = vorn_int_val(vofs);
  intnat len = vorn_int_val(vlen);
  intnat written = 0;
  while (len > 0) {
    const char *data = (const char *)vorn_ba_data_val(buf) + ofs;
    DWORD err;
    DWORD count = write_descr(fd, data, (DWORD)len, &err);
    if (err != 0) {
      if (err == WSAEWOULDBLOCK && written > 0) break;
      vorn_win32_maperr(err);
      vorn_uerror("write_bigarray", 0);
    }
    if (count == 0) break;
    written += count;
    ofs += count;
    len -= count;
    if (vorn_bool_val(single)) break;
  }
  VORN_RETURN(vorn_val_int(written));
}

VORN_OSLAYER_API value vorn_unix_single_write(value fd, value buf, value vofs, value vlen)
{
  VORN_PARAM2(fd, buf);
  char iobuf[UNIX_BUFFER_SIZE];
  intnat len = vorn_int_val(vlen);
  if (len <= 0) VORN_RETURN(vorn_val_int(0));
  intnat numbytes = len > UNIX_BUFFER_SIZE ? UNIX_BUFFER_SIZE : len;
  memmove(iobuf, vorn_bytes_val(buf) + vorn_int_val(vofs), numbytes);
  DWORD err;
  DWORD count = write_descr(fd, iobuf, (DWORD)numbytes, &err);
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("single_write", 0);
  }
  VORN_RETURN(vorn_val_int(count));
}

/* Move the file pointer; FALSE with the Win32 error in GetLastError. */
static BOOL seek_descr(value fd, int64_t distance, value cmd, int64_t *newpos)
{
  HANDLE h = vorn_handle_val(fd);
  DWORD method = seek_command_table[vorn_int_val(cmd)];
  LARGE_INTEGER dist, pos;
  dist.QuadPart = distance;
  pos.QuadPart = 0;
  vorn_enter_blocking_section();
  BOOL ok = SetFilePointerEx(h, dist, &pos, method);
  vorn_leave_blocking_section();
  *newpos = pos.QuadPart;
  return ok;
}

VORN_OSLAYER_API value vorn_unix_lseek(value fd, value ofs, value cmd)
{
  int64_t pos;
  if (!seek_descr(fd, (int64_t)vorn_int_val(ofs), cmd, &pos)) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("lseek", 0);
  }
  /* The pointer has moved, but the position does not fit a host integer. */
  if (pos > VORN_MAX_INT) {
    vorn_win32_maperr(ERROR_ARITHMETIC_OVERFLOW);
    vorn_uerror("lseek", 0);
  }
  return vorn_val_int((intnat)pos);
}

VORN_OSLAYER_API value vorn_unix_lseek_64(value fd, value ofs, value cmd)
{
  int64_t pos;
  if (!seek_descr(fd, vorn_int64_val(ofs), cmd, &pos)) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("lseek", 0);
  }
  return vorn_copy_int64(pos);
}

VORN_OSLAYER_API value vorn_unix_pipe(value cloexec, value unit)
{
  VORN_PARAM2(cloexec, unit);
  VORN_LOCAL3(readfd, writefd, res);
  SECURITY_ATTRIBUTES attr = { sizeof(SECURITY_ATTRIBUTES), NULL,
                               vorn_unix_cloexec_p(cloexec) ? FALSE : TRUE };
  HANDLE readh, writeh;
  if (!CreatePipe(&readh, &writeh, &attr, 4096)) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("pipe", 0);
  }
  readfd = vorn_win32_alloc_handle(readh);
  writefd = vorn_win32_alloc_handle(writeh);
  res = vorn_alloc_small(2, 0);
  vorn_field(res, 0) = readfd;
  vorn_field(res, 1) = writefd;
  VORN_RETURN(res);
}

/* A copy of a socket in this process; INVALID_SOCKET with errno set. */
static SOCKET duplicate_socket(SOCKET s, BOOL inherit)
{
  WSAPROTOCOL_INFOW info;
  if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) == SOCKET_ERROR) {
    vorn_win32_maperr(WSAGetLastError());
    return INVALID_SOCKET;
  }
  return vorn_win32_socket(info.iAddressFamily, info.iSocketType, info.iProtocol, &info, inherit);
}

/* A copy of a handle in this process; NULL with errno set. */
static HANDLE duplicate_handle(HANDLE h, BOOL inherit)
{
  HANDLE self = GetCurrentProcess();
  HANDLE copy = NULL;
  if (!DuplicateHandle(self, h, self, &copy, 0, inherit, DUPLICATE_SAME_ACCESS)) {
    vorn_win32_maperr(GetLastError());
    return NULL;
  }
  return copy;
}

/* Make C runtime descriptor n wrap the socket s instead of what it wraps
 * now, keeping the number: n is released (its socket closed once) and s
 * is wrapped at once.  Wrapping takes the lowest free number, so every
 * free number below n is held by a placeholder meanwhile.  Returns the
 * number that wraps s: n, unless another thread took n in between, or -1
 * when s could not be wrapped.  *released tells whether n was released;
 * when it was not (no placeholder could be made), errno is set and
 * nothing has changed. */
static int crt_fd_rebind_socket(int n, SOCKET s, BOOL inherit, int *released)
{
  *released = 0;
  int *held = (int *)vorn_stat_alloc_noexc(((size_t)n + 1) * sizeof(int));
  if (held == NULL) {
    errno = ENOMEM;
    return -1;
  }
  int count = 0, err = 0;
  for (;;) {
    int p = _open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (p < 0) {
      err = errno;
      break;
    }
    if (p < n) {
      held[count++] = p;
      continue;
    }
    _close(p);     /* above n: every number below n is taken */
    break;
  }
  int res = -1;
  if (err == 0) {
    /* The old socket is released as a socket first, so that Winsock drops
     * its state for it; its handle, protected from closing meanwhile,
     * stays for the C runtime, which closes it once with the number.  A
     * handle that cannot be protected is left to the C runtime alone,
     * never closed twice. */
    HANDLE old = (HANDLE)_get_osfhandle(n);
    if (old != INVALID_HANDLE_VALUE &&
        SetHandleInformation(old, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE)) {
      closesocket((SOCKET)old);
      SetHandleInformation(old, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
    }
    _close(n);
    *released = 1;
    res = _open_osfhandle((intptr_t)s, _O_BINARY | (inherit ? 0 : _O_NOINHERIT));
    if (res < 0) err = errno;
  }
  for (int k = 0; k < count; k++) _close(held[k]);
  vorn_stat_free(held);
  if (res < 0) errno = err;
  return res;
}

VORN_OSLAYER_API value vorn_unix_dup(value cloexec, value fd)
{
  BOOL inherit = vorn_unix_cloexec_p(cloexec) ? FALSE : TRUE;
  switch (vorn_descr_kind_val(fd)) {
  case KIND_HANDLE: {
    HANDLE copy = duplicate_handle(vorn_handle_val(fd), inherit);
    if (copy == NULL) vorn_uerror("dup", 0);
    return vorn_win32_alloc_handle(copy);
  }
  case KIND_SOCKET: {
    SOCKET copy = duplicate_socket(vorn_socket_val(fd), inherit);
    if (copy == INVALID_SOCKET) vorn_uerror("dup", 0);
    return vorn_win32_alloc_socket(copy);
  }
  default:
    vorn_invalid_argument("Invalid file descriptor type");
  }
}

/* dup2.  Without C runtime descriptors the object inside fd2's record is
 * replaced by a copy of fd1's and the old one is closed.
 *
 * Handles with a C runtime descriptor on either side: fd2's must end up
 * on fd1's object too (channels on it follow), so the C runtime does the
 * work: fd2 gets a C runtime descriptor wrapping its current object if it
 * has none, fd1 gets one if it has none, and _dup2 makes fd2's number a
 * copy of fd1's object, closing fd2's old object exactly once.  The record
 * then takes the handle that its C runtime descriptor now wraps, so the
 * record and the number close together and no record keeps a closed
 * handle.
 *
 * Sockets: the C runtime copies with DuplicateHandle, which does not give
 * a socket Winsock accepts everywhere (Wine refuses it), and a record and
 * its descriptor holding two handles keep the connection open after
 * either is closed.  So fd2's record takes a Winsock copy of fd1's socket
 * and, when fd2 has a C runtime descriptor, that same number is made to
 * wrap this very socket (its old socket released as a socket, its handle
 * by the C runtime, which owns it).  fd1's descriptor plays no part, and
 * none is made for either side.  Without a descriptor on fd2 its old
 * socket is closed as a socket. */
VORN_OSLAYER_API value vorn_unix_dup2(value cloexec, value fd1, value fd2)
{
  VORN_PARAM3(cloexec, fd1, fd2);
  if (vorn_descr_kind_val(fd1) != vorn_descr_kind_val(fd2))
    vorn_invalid_argument("Expected either two file handles or two sockets");
  enum vorn_descr_kind kind = vorn_descr_kind_val(fd1);
  if (kind != KIND_HANDLE && kind != KIND_SOCKET)
    vorn_invalid_argument("Invalid file descriptor type");
  BOOL inherit = vorn_unix_cloexec_p(cloexec) ? FALSE : TRUE;

  /* Both already name one object: as with equal numbers, nothing to do
   * (replacing it would close fd1's object under it). */
  if (vorn_handle_val(fd1) == vorn_handle_val(fd2)) VORN_RETURN(VORN_UNIT);

  if (kind == KIND_SOCKET) {
    SOCKET copy = duplicate_socket(vorn_socket_val(fd1), inherit);
    if (copy == INVALID_SOCKET) vorn_uerror("dup2", 0);
    int crt2 = vorn_win32_get_CRT_fd(fd2);
    if (crt2 == -1) {
      SOCKET old = vorn_socket_val(fd2);
      vorn_socket_val(fd2) = copy;
      closesocket(old);
    } else {
      int released;
      int n = crt_fd_rebind_socket(crt2, copy, inherit, &released);
      if (!released) {
        int err = errno;
        closesocket(copy);
        vorn_unix_error(err, "dup2", 0);
      }
      vorn_socket_val(fd2) = copy;
      /* Only when another thread opened a C runtime descriptor in the
       * meantime: the record follows the descriptor that wraps its socket,
       * or has none, rather than keep a number it no longer owns. */
      if (n != crt2) vorn_crt_fd_store(fd2, n);
    }
    VORN_RETURN(VORN_UNIT);
  }

  if (vorn_win32_get_CRT_fd(fd1) == -1 && vorn_win32_get_CRT_fd(fd2) == -1) {
    HANDLE old = vorn_handle_val(fd2);
    HANDLE copy = duplicate_handle(vorn_handle_val(fd1), inherit);
    if (copy == NULL) vorn_uerror("dup2", 0);
    vorn_handle_val(fd2) = copy;
    CloseHandle(old);
    VORN_RETURN(VORN_UNIT);
  }

  /* fd1 is duplicated first, as without C runtime descriptors, so that a
   * descriptor that names nothing fails as "dup2" before anything is made
   * or changed. */
  HANDLE probe = duplicate_handle(vorn_handle_val(fd1), inherit);
  if (probe == NULL) vorn_uerror("dup2", 0);
  CloseHandle(probe);
  int crt2 = vorn_win32_CRT_fd_of_filedescr(fd2);
  int crt1 = vorn_win32_CRT_fd_of_filedescr(fd1);
  if (_dup2(crt1, crt2) != 0) vorn_uerror("dup2", 0);
  vorn_handle_val(fd2) = (HANDLE)_get_osfhandle(crt2);
  vorn_win32_set_inherit(vorn_handle_val(fd2), inherit);
  VORN_RETURN(VORN_UNIT);
}

VORN_OSLAYER_API value vorn_unix_isatty(value fd)
{
  int crt_fd = vorn_win32_CRT_fd_of_filedescr(fd);
  return vorn_val_bool(vorn_win32_isatty(crt_fd) != 0);
}

VORN_OSLAYER_API value vorn_unix_fsync(value fd)
{
  int crt_fd = vorn_win32_CRT_fd_of_filedescr(fd);
  vorn_enter_blocking_section();
  int ret = _commit(crt_fd);
  vorn_leave_blocking_section();
  if (ret == -1) vorn_uerror("fsync", 0);
  return VORN_UNIT;
}

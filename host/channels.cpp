/* Buffered channels on C runtime descriptors.
 *
 * A channel value is a custom block holding a pointer to a stat-allocated
 * struct vorn_channel.  Reads and writes go through the channel's buffer;
 * the system calls run inside blocking sections with the channel's mutex
 * held, and touch only the channel's own buffer (host strings may move
 * while the runtime lock is released).  Those sections do not run signal
 * handlers, which may raise (and leave the mutex held) or use the channel
 * themselves: pending signals are handled before the mutex is taken.
 * Closing flushes, closes the descriptor and only then sets fd to -1, so
 * a close that raises first leaves the channel open.  The record itself
 * lives until the value is unreachable, when the finaliser flushes what is
 * still buffered and frees it (the finaliser never closes the descriptor:
 * several channels may share one). */
#include "../hostapi/vorn_io.h"
#include "core_private.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <io.h>
#define chan_read(fd, p, n) _read((fd), (p), (unsigned)(n))
#define chan_write(fd, p, n) _write((fd), (p), (unsigned)(n))
#define chan_close(fd) _close(fd)
#define chan_tell(fd) _lseeki64((fd), 0, SEEK_CUR)
#else
#include <unistd.h>
#define chan_read(fd, p, n) read((fd), (p), (size_t)(n))
#define chan_write(fd, p, n) write((fd), (p), (size_t)(n))
#define chan_close(fd) close(fd)
#define chan_tell(fd) lseek((fd), 0, SEEK_CUR)
#endif

struct vorn_channel *vorn_all_opened_channels = NULL;
static pthread_mutex_t channel_list_lock = PTHREAD_MUTEX_INITIALIZER;

/* ------------------------------------------------------------------ */
/* Errors                                                              */
/* ------------------------------------------------------------------ */

VORN_NORETURN static void channel_sys_error(int err)
{
  char msg[256];
  if (vorn_strerror(err, msg, sizeof msg) != 0 || msg[0] == 0)
    strcpy(msg, "input/output error");
  vorn_raise_sys_error(vorn_copy_string(msg));
}

VORN_NORETURN static void channel_closed(void)
{
  channel_sys_error(EBADF);
}

/* ------------------------------------------------------------------ */
/* Low-level transfers (runtime lock released, channel mutex held)     */
/* ------------------------------------------------------------------ */

/* Writes out the whole buffer.  Returns 0, or an errno value with the bytes
 * not yet written moved to the start of the buffer (nothing is lost). */
static int flush_buffer(struct vorn_channel *ch, int blocking)
{
  char *p = ch->buff;
  int err = 0;
  if (blocking) vorn_enter_blocking_section_no_pending();
  while (p < ch->curr) {
    intnat n = chan_write(ch->fd, p, ch->curr - p);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    p += n;
  }
  if (blocking) vorn_leave_blocking_section();
  intnat done = p - ch->buff;
  ch->offset += done;
  if (done > 0 && p < ch->curr) memmove(ch->buff, p, ch->curr - p);
  ch->curr -= done;
  return err;
}

/* Refills an empty input buffer.  Returns the byte count (0 at end of
 * file), or -1 with *err set. */
static intnat fill_buffer(struct vorn_channel *ch, int *err)
{
  intnat n;
  ch->offset += ch->max - ch->buff;
  vorn_enter_blocking_section_no_pending();
  do {
    n = chan_read(ch->fd, ch->buff, ch->end - ch->buff);
  } while (n < 0 && errno == EINTR);
  *err = n < 0 ? errno : 0;
  vorn_leave_blocking_section();
  ch->curr = ch->buff;
  ch->max = ch->buff + (n > 0 ? n : 0);
  return n;
}

/* Takes the channel's mutex.  When another thread holds it (perhaps inside
 * a blocking section of its own), wait with the runtime lock released so
 * that thread can finish.  Pending signals are handled first, with nothing
 * held: a handler that raises leaves the channel as it was. */
static void channel_lock(struct vorn_channel *ch)
{
  if (__atomic_load_n(&vorn__signals_pending, __ATOMIC_RELAXED)) vorn__process_signals();
  if (pthread_mutex_trylock(ch->mutex) == 0) return;
  vorn_enter_blocking_section();
  pthread_mutex_lock(ch->mutex);
  vorn_leave_blocking_section();
}

/* ------------------------------------------------------------------ */
/* Custom operations                                                   */
/* ------------------------------------------------------------------ */

static void channel_unlink(struct vorn_channel *ch)
{
  pthread_mutex_lock(&channel_list_lock);
  if (ch->prev != NULL) ch->prev->next = ch->next;
  else if (vorn_all_opened_channels == ch) vorn_all_opened_channels = ch->next;
  if (ch->next != NULL) ch->next->prev = ch->prev;
  ch->next = ch->prev = NULL;
  pthread_mutex_unlock(&channel_list_lock);
}

static void channel_finalize(value v)
{
  struct vorn_channel *ch = vorn_channel_val(v);
  if (ch == NULL) return;
  vorn_channel_val(v) = NULL;
  /* Written data reaches the descriptor even when nobody closed it.  The
   * collector is running: no blocking section here. */
  if (ch->is_output && ch->fd != -1 && ch->curr > ch->buff) flush_buffer(ch, 0);
  channel_unlink(ch);
  pthread_mutex_destroy(ch->mutex);
  vorn_stat_free(ch->mutex);
  vorn_stat_free(ch);
}

static int channel_compare(value a, value b)
{
  uintptr_t x = (uintptr_t)vorn_channel_val(a), y = (uintptr_t)vorn_channel_val(b);
  return (x > y) - (x < y);
}

static intnat channel_hash(value v)
{
  return (intnat)((uintptr_t)vorn_channel_val(v) >> 3);
}

static struct vorn_custom_operations channel_ops = {
  "_chan", channel_finalize, channel_compare, channel_hash, NULL, NULL, NULL, NULL
};

/* ------------------------------------------------------------------ */
/* Opening                                                             */
/* ------------------------------------------------------------------ */

static value open_descriptor(const char *fn, int fd, int flags, int is_output)
{
  VORN_CHECK_RUNNING(fn);
  /* The block first: its payload starts NULL, so the finaliser of a block
   * abandoned by an allocation failure below has nothing to do. */
  value v = vorn_alloc_custom(&channel_ops, sizeof(struct vorn_channel *), 0, 1);
  struct vorn_channel *ch = (struct vorn_channel *)vorn_stat_alloc_noexc(sizeof *ch);
  vorn_plat_mutex *m = (vorn_plat_mutex *)vorn_stat_alloc_noexc(sizeof *m);
  if (ch == NULL || m == NULL) {
    if (ch != NULL) vorn_stat_free(ch);
    if (m != NULL) vorn_stat_free(m);
    vorn_raise_out_of_memory();
  }
  pthread_mutex_init(m, NULL);
  ch->fd = fd;
  ch->flags = flags | CHANNEL_FLAG_MANAGED_BY_GC;
  ch->mutex = m;
  ch->is_output = is_output;
  int64_t pos = (int64_t)chan_tell(fd);
  ch->offset = pos < 0 ? 0 : pos;
  ch->curr = ch->max = ch->buff;
  ch->end = ch->buff + VORN_CHANNEL_BUFFER_SIZE;
  if (is_output) ch->max = ch->end;
  pthread_mutex_lock(&channel_list_lock);
  ch->prev = NULL;
  ch->next = vorn_all_opened_channels;
  if (ch->next != NULL) ch->next->prev = ch;
  vorn_all_opened_channels = ch;
  pthread_mutex_unlock(&channel_list_lock);
  vorn_channel_val(v) = ch;
  return v;
}

value vorn_ml_open_descriptor_in_with_flags(int fd, int flags)
{
  return open_descriptor("vorn_ml_open_descriptor_in_with_flags", fd, flags, 0);
}

value vorn_ml_open_descriptor_out_with_flags(int fd, int flags)
{
  return open_descriptor("vorn_ml_open_descriptor_out_with_flags", fd, flags, 1);
}

value vorn_ml_open_descriptor_in(value fd)
{
  return open_descriptor("vorn_ml_open_descriptor_in", (int)vorn_int_val(fd), 0, 0);
}

value vorn_ml_open_descriptor_out(value fd)
{
  return open_descriptor("vorn_ml_open_descriptor_out", (int)vorn_int_val(fd), 0, 1);
}

/* ------------------------------------------------------------------ */
/* Transfers                                                           */
/* ------------------------------------------------------------------ */

static struct vorn_channel *live_channel(value chan)
{
  struct vorn_channel *ch = vorn_channel_val(chan);
  if (ch == NULL || ch->fd == -1) channel_closed();
  return ch;
}

value vorn_ml_input(value chan, value buf, value vofs, value vlen)
{
  VORN_CHECK_RUNNING("vorn_ml_input");
  VORN_PARAM4(chan, buf, vofs, vlen);
  intnat ofs = vorn_int_val(vofs), len = vorn_int_val(vlen);
  if (ofs < 0 || len < 0 || (uintnat)ofs + (uintnat)len > vorn_string_length(buf))
    vorn_invalid_argument("input");
  struct vorn_channel *ch = live_channel(chan);
  if (len == 0) VORN_RETURN(vorn_val_int(0));
  channel_lock(ch);
  if (ch->fd == -1) {   /* closed while we waited */
    pthread_mutex_unlock(ch->mutex);
    channel_closed();
  }
  intnat avail = ch->max - ch->curr;
  if (avail == 0) {
    int err = 0;
    intnat n = fill_buffer(ch, &err);
    if (n < 0) {
      pthread_mutex_unlock(ch->mutex);
      channel_sys_error(err);
    }
    avail = n;
  }
  intnat take = avail < len ? avail : len;
  /* buf is re-read here: it may have moved during the read. */
  memcpy(vorn_bytes_val(buf) + ofs, ch->curr, take);
  ch->curr += take;
  pthread_mutex_unlock(ch->mutex);
  VORN_RETURN(vorn_val_int(take));
}

value vorn_ml_output(value chan, value buf, value vofs, value vlen)
{
  VORN_CHECK_RUNNING("vorn_ml_output");
  VORN_PARAM4(chan, buf, vofs, vlen);
  intnat ofs = vorn_int_val(vofs), len = vorn_int_val(vlen);
  if (ofs < 0 || len < 0 || (uintnat)ofs + (uintnat)len > vorn_string_length(buf))
    vorn_invalid_argument("output");
  struct vorn_channel *ch = live_channel(chan);
  channel_lock(ch);
  if (ch->fd == -1) {
    pthread_mutex_unlock(ch->mutex);
    channel_closed();
  }
  while (len > 0) {
    if (ch->curr == ch->end) {
      int err = flush_buffer(ch, 1);
      if (err != 0) {
        pthread_mutex_unlock(ch->mutex);
        channel_sys_error(err);
      }
    }
    intnat room = ch->end - ch->curr;
    intnat take = room < len ? room : len;
    memcpy(ch->curr, vorn_bytes_val(buf) + ofs, take);
    ch->curr += take;
    ofs += take;
    len -= take;
  }
  if ((ch->flags & CHANNEL_FLAG_UNBUFFERED) && ch->curr > ch->buff) {
    int err = flush_buffer(ch, 1);
    if (err != 0) {
      pthread_mutex_unlock(ch->mutex);
      channel_sys_error(err);
    }
  }
  pthread_mutex_unlock(ch->mutex);
  VORN_RETURN(VORN_UNIT);
}

value vorn_ml_flush(value chan)
{
  VORN_CHECK_RUNNING("vorn_ml_flush");
  VORN_PARAM1(chan);
  struct vorn_channel *ch = vorn_channel_val(chan);
  /* A closed channel has nothing buffered: flushing it does nothing. */
  if (ch == NULL || ch->fd == -1 || !ch->is_output) VORN_RETURN(VORN_UNIT);
  channel_lock(ch);
  int err = ch->fd != -1 && ch->curr > ch->buff ? flush_buffer(ch, 1) : 0;
  pthread_mutex_unlock(ch->mutex);
  if (err != 0) channel_sys_error(err);
  VORN_RETURN(VORN_UNIT);
}

value vorn_ml_close_channel(value chan)
{
  VORN_CHECK_RUNNING("vorn_ml_close_channel");
  VORN_PARAM1(chan);
  struct vorn_channel *ch = vorn_channel_val(chan);
  if (ch == NULL || ch->fd == -1) VORN_RETURN(VORN_UNIT);   /* closing twice is fine */
  channel_lock(ch);
  if (ch->fd == -1) {
    pthread_mutex_unlock(ch->mutex);
    VORN_RETURN(VORN_UNIT);
  }
  if (ch->is_output && ch->curr > ch->buff) {
    /* Data that cannot be written keeps the channel open: the error is
     * reported and nothing is dropped. */
    int err = flush_buffer(ch, 1);
    if (err != 0) {
      pthread_mutex_unlock(ch->mutex);
      channel_sys_error(err);
    }
  }
  vorn_enter_blocking_section_no_pending();
  int r = chan_close(ch->fd);
  int err = r < 0 ? errno : 0;
  vorn_leave_blocking_section();
  ch->fd = -1;
  ch->curr = ch->buff;
  ch->max = ch->is_output ? ch->end : ch->buff;
  pthread_mutex_unlock(ch->mutex);
  if (r < 0) channel_sys_error(err);
  VORN_RETURN(VORN_UNIT);
}

value vorn_ml_channel_descriptor(value chan)
{
  VORN_CHECK_RUNNING("vorn_ml_channel_descriptor");
  struct vorn_channel *ch = vorn_channel_val(chan);
  if (ch == NULL || ch->fd == -1) channel_closed();
  return vorn_val_int(ch->fd);
}

void vorn_plat_mutex_reinit(vorn_plat_mutex *m)
{
  pthread_mutex_init(m, NULL);
}

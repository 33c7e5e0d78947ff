/*
 * Builds event ring images in memory, writes them to disk as files a cursor can open, and logs
 * what a poll of that cursor delivers. Message builders produce word vectors, which are appended
 * to a domain's ring inside the image; nothing reaches the disk until the image is written. The
 * callbacks share one Recorder, passed through the poll as the user pointer, and it both keeps the
 * log lines and decides the value each callback returns. The cursor therefore needs the callbacks
 * installed before a poll whose events are to be logged.
 */
#include "ring_support.h"

/* GCC 12 reports a false overlap in std::string concatenation. */
#pragma GCC diagnostic ignored "-Wrestrict"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace evt {

std::vector<uint64_t> msg(bool user, unsigned type, unsigned id, unsigned len,
                          std::vector<uint64_t> payload, uint64_t ts)
{
  std::vector<uint64_t> w;
  // len counts the header and timestamp words too, so a len of 5 leaves room for three payload
  // words: surplus payload is dropped and missing words become zero. A len of 1 gives a bare
  // header without timestamp.
  w.push_back(EV_HEADER(len, user, type, id));
  if (len > 1) w.push_back(ts);
  for (unsigned i = 2; i < len; i++) w.push_back(i - 2 < payload.size() ? payload[i - 2] : 0);
  return w;
}

std::vector<uint64_t> custom_msg(unsigned id, const std::string &bytes, uint64_t ts)
{
  // The extra word guarantees room for the padding byte, even when the bytes fill whole words.
  size_t nwords = bytes.size() / 8 + 1;
  std::vector<unsigned char> b(nwords * 8, 0);
  memcpy(b.data(), bytes.data(), bytes.size());
  // The last byte tells how many padding bytes precede it, so the length can be recovered: 3 bytes
  // take one word ending in 4, and 8 bytes take two words ending in 7.
  b[b.size() - 1] = (unsigned char)(b.size() - 1 - bytes.size());
  std::vector<uint64_t> payload(nwords);
  memcpy(payload.data(), b.data(), b.size());
  return msg(true, EV_USER_MSG_TYPE_CUSTOM, id, (unsigned)(2 + nwords), payload, ts);
}

// Lays out metadata, ring headers, ring data and name slots in that order. With the defaults, data
// starts at 144, names at 656, and the image has 2704 bytes. ring_words must be a power of two,
// because append() wraps with a mask.
RingFile::RingFile(uint64_t max_domains, uint64_t ring_words, unsigned name_slots)
{
  md.version = RUNTIME_EVENTS_VERSION;
  md.max_domains = max_domains;
  md.ring_header_size_bytes = 80;
  md.ring_size_bytes = ring_words * 8;
  md.ring_size_elements = ring_words;
  md.headers_offset = 64;
  md.data_offset = 64 + 80 * max_domains;
  md.custom_events_offset = md.data_offset + max_domains * ring_words * 8;
  bytes.assign(md.custom_events_offset + 128 * (uint64_t)name_slots, 0);
  sync_metadata();
}

// The accessors compute addresses from md, while a reader of the file sees only the copy in bytes,
// so call this after changing md and before write().
void RingFile::sync_metadata() { memcpy(bytes.data(), &md, sizeof md); }

runtime_events_buffer_header *RingFile::hdr(uint64_t d)
{
  return (runtime_events_buffer_header *)(bytes.data() + md.headers_offset + d * 80);
}

uint64_t *RingFile::ring(uint64_t d)
{
  return (uint64_t *)(bytes.data() + md.data_offset + d * md.ring_size_bytes);
}

void RingFile::set_name(unsigned id, const std::string &name)
{
  char *p = (char *)bytes.data() + md.custom_events_offset + 128 * (uint64_t)id;
  // Clearing the slot first removes the remains of a longer earlier name. A name of 128 bytes or
  // more fills the slot with no terminator.
  memset(p, 0, 128);
  memcpy(p, name.data(), std::min<size_t>(name.size(), 128));
}

void RingFile::append(uint64_t d, const std::vector<uint64_t> &words)
{
  runtime_events_buffer_header *h = hdr(d);
  uint64_t mask = md.ring_size_elements - 1;
  // Positions grow without bound and only the index is masked: three words at tail 62 of a 64-word
  // ring land in slots 62, 63 and 0, and the tail becomes 65. The head is left alone, even if old
  // words are overwritten.
  for (size_t i = 0; i < words.size(); i++) ring(d)[(h->ring_tail + i) & mask] = words[i];
  h->ring_tail += words.size();
}

void RingFile::set_positions(uint64_t d, uint64_t head, uint64_t tail)
{
  hdr(d)->ring_head = head;
  hdr(d)->ring_tail = tail;
}

std::wstring RingFile::write(const std::wstring &dir, int pid)
{
  std::wstring path = dir + L"/" + std::to_wstring(pid) + L".events";
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // An emptied image skips the write and yields a zero-length file.
  if (!bytes.empty()) {
    EXPECT_TRUE(WriteFile(f, bytes.data(), (DWORD)bytes.size(), &written, nullptr));
  }
  EXPECT_EQ(written, bytes.size());
  CloseHandle(f);
  return path;
}

vorn_runtime_events_cursor *open_cursor(const std::wstring &dir, int pid)
{
  vorn_runtime_events_cursor *c = nullptr;
  runtime_events_error e = vorn_runtime_events_create_cursor(dir.c_str(), pid, &c);
  EXPECT_EQ(e, E_SUCCESS);
  return c;
}

int Recorder::ret()
{
  // The index is taken before the nested poll, so stop_at is compared with this call's own
  // zero-based number. The default of -1 matches no call.
  int idx = calls++;
  if (try_reentrant && cursor) {
    uintnat n = 0;
    reentrant_result = vorn_runtime_events_read_poll(cursor, this, 0, &n);
    try_reentrant = false;
  }
  return idx == stop_at ? 0 : 1;
}

static Recorder *rec(void *p) { return (Recorder *)p; }

static void logf(void *p, const char *fmt, ...)
{
  // Longer lines are cut to fit.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  rec(p)->log.push_back(line);
}

static int cb_begin(int d, void *p, uint64_t ts, ev_runtime_phase ph)
{
  logf(p, "begin %d %llu %d", d, (unsigned long long)ts, (int)ph);
  return rec(p)->ret();
}
static int cb_end(int d, void *p, uint64_t ts, ev_runtime_phase ph)
{
  logf(p, "end %d %llu %d", d, (unsigned long long)ts, (int)ph);
  return rec(p)->ret();
}
static int cb_counter(int d, void *p, uint64_t ts, ev_runtime_counter c, uint64_t v)
{
  logf(p, "counter %d %llu %d %llu", d, (unsigned long long)ts, (int)c, (unsigned long long)v);
  return rec(p)->ret();
}
static int cb_alloc(int d, void *p, uint64_t ts, uint64_t *sz)
{
  std::string s = "alloc " + std::to_string(d) + " " + std::to_string(ts);
  // No count is passed, so sz must point to at least 20 words.
  for (int i = 0; i < 20; i++) s += " " + std::to_string(sz[i]);
  rec(p)->log.push_back(s);
  return rec(p)->ret();
}
static int cb_lifecycle(int d, void *p, int64_t ts, ev_lifecycle l, int64_t data)
{
  logf(p, "lifecycle %d %lld %d %lld", d, (long long)ts, (int)l, (long long)data);
  return rec(p)->ret();
}
static int cb_lost(int d, void *p, int lost)
{
  logf(p, "lost %d %d", d, lost);
  return rec(p)->ret();
}
static int cb_unit(int d, void *p, int64_t ts, uintnat id, const char *name)
{
  // The precision bounds the read, since a full name slot has no terminator.
  logf(p, "unit %d %lld %u %.128s", d, (long long)ts, (unsigned)id, name);
  return rec(p)->ret();
}
static int cb_span(int d, void *p, int64_t ts, uintnat id, const char *name, ev_user_span s)
{
  logf(p, "span %d %lld %u %.128s %d", d, (long long)ts, (unsigned)id, name, (int)s);
  return rec(p)->ret();
}
static int cb_int(int d, void *p, int64_t ts, uintnat id, const char *name, uint64_t v)
{
  logf(p, "int %d %lld %u %.128s %llu", d, (long long)ts, (unsigned)id, name,
       (unsigned long long)v);
  return rec(p)->ret();
}
static int cb_custom(int d, void *p, int64_t ts, uintnat id, const char *name, uintnat len,
                     uint64_t *data)
{
  // Built as a string because len has no fixed limit that would suit logf's buffer.
  std::string s = "custom " + std::to_string(d) + " " + std::to_string(ts) + " " +
                  std::to_string(id) + " " + std::string(name, strnlen(name, 128)) + " " +
                  std::to_string(len);
  for (uintnat i = 0; i < len; i++) s += " " + std::to_string(data[i]);
  rec(p)->log.push_back(s);
  return rec(p)->ret();
}

// These callbacks cast their user pointer to Recorder, so the cursor must then be polled with one,
// as poll() does.
void install_recorder(vorn_runtime_events_cursor *c)
{
  vorn_runtime_events_set_runtime_begin(c, cb_begin);
  vorn_runtime_events_set_runtime_end(c, cb_end);
  vorn_runtime_events_set_runtime_counter(c, cb_counter);
  vorn_runtime_events_set_alloc(c, cb_alloc);
  vorn_runtime_events_set_lifecycle(c, cb_lifecycle);
  vorn_runtime_events_set_lost_events(c, cb_lost);
  vorn_runtime_events_set_user_unit(c, cb_unit);
  vorn_runtime_events_set_user_span(c, cb_span);
  vorn_runtime_events_set_user_int(c, cb_int);
  vorn_runtime_events_set_user_custom(c, cb_custom);
}

runtime_events_error poll(vorn_runtime_events_cursor *c, Recorder &r, uintnat max_events,
                          uintnat *consumed)
{
  return vorn_runtime_events_read_poll(c, &r, max_events, consumed);
}

bool file_is_closed_by_others(const std::wstring &path)
{
  // Share mode 0 makes the open fail while another handle holds the file for reading, writing or
  // deleting. A missing file also gives false.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  CloseHandle(f);
  return true;
}

}  // namespace evt

/* Writes the fuzzer's seed corpus: compiled patterns with and without a
 * malformation, and a few raw programs, over assorted subjects.  The
 * directory is emptied first, so that each fuzz run starts from the seeds
 * alone, not from what earlier runs added. */
#include <stdio.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_input.h"

// Numbers the files and gives the total printed at the end.
static int written = 0;

static void put(const std::string &dir, const std::string &bytes) {
  char name[64];
  snprintf(name, sizeof name, "/seed-%04d", written++);
  FILE *f = fopen((dir + name).c_str(), "wb");
  if (!f) {
    perror((dir + name).c_str());
    return;
  }
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The reader takes the template length modulo 16, so templ must stay shorter than 16 bytes to be
// read back whole.
static std::string tail(int pos, const std::string &templ, const std::string &subject) {
  return std::string(1, (char)pos) + std::string(1, (char)templ.size()) + templ + subject;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_regexvm_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec) std::filesystem::create_directories(dir, ec);
  if (ec) {
    fprintf(stderr, "fuzz_regexvm_seeds: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const std::vector<std::string> patterns = {
    "abc", "a*b", "[a-z]+", "\\(a\\|b\\)*c", "\\([a-c]+\\)-\\1", "^x.*y$", "\\bword\\b", "\\(a*\\)*b",
    "[^]a]?z", "a\\|b\\|cd", "\\(\\(a\\)\\2\\)+", "x\\b*y", ".+", "\\(ab\\)*\\1",
  };
  const std::vector<std::string> subjects = {"", "abc", "aab", "xaay\nx", "abc-abc", "a word here", "aaaaab", "zz"};
  for (size_t k = 0; k < patterns.size(); k++) {
    for (int mal = 0; mal < FUZZ_MAL_COUNT; mal++) {
      const std::string &pat = patterns[k];
      const std::string &subj = subjects[(k + mal) % subjects.size()];
      std::string in;
      in += (char)(((k + mal) & FUZZ_PRIM_MASK) | (k % 3 == 0 ? FUZZ_ICASE : 0) | (mal % 2 ? FUZZ_REPLACE : 0));
      in += (char)pat.size();
      in += pat;
      in += (char)mal;
      in += (char)(k + mal);
      in += (char)(mal * 37);
      in += tail((int)k, "<\\0|\\1>", subj);
      put(dir, in);
    }
  }
  /* Raw: CHARCLASS 0, SIMPLESTAR 0, PUSHBACK +1, REFGROUP 1, ACCEPT with
   * a 32-byte set and two groups. */
  std::string raw;
  raw += (char)(FUZZ_RAW | 2);
  const int words[][3] = {{8, 1, 0}, {4, 0, 0}, {9, 1, 0}, {13, 0, 0}, {16, 1, 0}, {10, 1, 0}, {11, 0, 0}};
  raw += (char)7;
  for (const auto &w : words) {
    raw += (char)w[0];
    raw += (char)w[1];
    raw += (char)w[2];
    raw += '\0';
  }
  raw += (char)1;
  raw += (char)251;
  raw += std::string(32, '\x0F');
  raw += (char)0;
  raw += (char)(2 + 2);
  raw += (char)(0 + 2);
  raw += (char)(-1 + 2);
  put(dir, raw + tail(0, "\\1", "\x01\x02\x01\x02"));
  put(dir, raw + tail(3, "", "abc"));
  /* Raw forward searches over gaps longer than sixteen bytes, for the
   * search's scans: a literal (exact and normalised) and a range of
   * digits, each with a start table admitting its first bytes. */
  auto raw_search = [&](int op, const std::string &entry, const std::string &admit, const std::string &subj) {
    std::string in;
    in += (char)(FUZZ_RAW | 2);
    in += (char)2;
    in += std::string{(char)op, 0, 0, 0};
    in += std::string{(char)11, 0, 0, 0};
    in += (char)2;
    in += (char)(entry.size() == 32 ? 251 : entry.size());
    in += entry;
    std::string table(256, '\0');
    for (unsigned char c : admit) table[c] = 1;
    in += (char)250;
    in += table;
    in += (char)0;
    in += (char)(1 + 2);
    in += (char)(0 + 2);
    in += (char)(1 + 2);
    put(dir, in + tail(0, "", subj));
  };
  std::string digits(32, '\0');
  digits[6] = (char)0xFF;
  digits[7] = 0x03;
  raw_search(2, "needle", "n", std::string(40, '.') + "neexle needle");
  raw_search(3, "ab", "aA", std::string(35, '.') + "Ab" + std::string(16, '-') + "aB");
  raw_search(14, digits, "0123456789", std::string(30, 'x') + "12" + std::string(20, 'x') + "3");
  printf("%d seeds in %s\n", written, dir.c_str());
  return 0;
}

/* A plain C driver that measures the library as a caller meets it: through
   the public header and the shared library, linked as any program links it,
   beside the least the same work can cost done by hand in the same process.

   Floors, one for each kind of call:
   - cold get (the cache switched off, QOR_CFG_CACHE=off): open, fstat, read
     the whole file into a 64-byte aligned buffer, close, scan for the name
     line by line (memchr for each line's end, the line's head compared with
     "NAME="); and the same with the lock a reader of the store must hold
     (a shared flock after the open, its explicit unlock before the close),
     which tells how much of the cold get's ratio the lock alone takes;
   - warm get (the cache on): open + fstat + close, what a look at the file
     costs;
   - durable set: write the new text to a temporary file, fsync, rename,
     fsync the directory.
   Each floor and its library call alternate within a round (the side that
   goes first changes from round to round), the process is pinned to one
   CPU, and a ratio is the median of the rounds' ratios, so that both sides
   see the same state of a shared machine.

   The floor's read buffer is aligned to 64 bytes because the kernel's copy
   into a buffer that starts at 16 mod 32 is up to 8 times slower on this
   machine's processor (its fast string copy wants aligned destinations): a
   floor reading into an unaligned buffer would be slow for a reason of its
   own and flatter the library.

   The cold get runs in a child process that switches the cache off before
   its first call into the library (the library reads the switch once per
   process); the warm gets and the sets run in the parent. The name asked
   for is the file's last entry, so that the floor's scan covers the whole
   text, as the library's load (which checks every line) does.

   usage: qor_driver [--rounds N] [--sizes 10,1000,...] [--dir DIR] */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "QOR_api.h"

enum { kMaxSizes = 8, kMaxRounds = 100000 };

static int g_rounds = 200;
static long g_sizes[kMaxSizes] = {10, 1000, 10000, 100000};
static int g_nsizes = 4;
static const char* g_base = "/var/tmp";

static void die(const char* what) {
  fprintf(stderr, "qor_driver: %s: %s\n", what, strerror(errno));
  exit(1);
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int cmp_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The store's text: `entries` lines "keyNNNNNNN=value-NNNNNNN-<pad>" in CR LF,
   about 54 bytes a line; `last` gets the last entry's name. */
static char* store_text(long entries, size_t* len, char* last, size_t last_size) {
  const size_t line = 64;
  char* text = malloc((size_t)entries * line + 1);
  if (text == NULL) die("malloc");
  size_t at = 0;
  for (long i = 0; i < entries; ++i)
    at += (size_t)sprintf(text + at, "key%07ld=value-%07ld-abcdefghijklmnopqrstuvw\r\n", i, i);
  snprintf(last, last_size, "key%07ld", entries - 1);
  *len = at;
  return text;
}

static void write_file(const char* path, const char* text, size_t len) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die(path);
  if (write(fd, text, len) != (ssize_t)len) die("write");
  if (fsync(fd) != 0 || close(fd) != 0) die("fsync");
}

/* The read-and-scan floor's buffer, grown as needed, on a 64-byte boundary. */
static char* g_floor_buf;
static size_t g_floor_cap;

/* Floor (a): the offset of the value of the entry `needle` ("NAME=") in
   the file, or -1; `locked`: read under a shared flock. */
static long floor_read_scan(const char* path, const char* needle, size_t needle_len, int locked) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open");
  if (locked && flock(fd, LOCK_SH) != 0) die("flock");
  struct stat st;
  if (fstat(fd, &st) != 0) die("fstat");
  const size_t size = (size_t)st.st_size;
  if (size > g_floor_cap) {
    free(g_floor_buf);
    if (posix_memalign((void**)&g_floor_buf, 64, size + 64) != 0) die("posix_memalign");
    g_floor_cap = size;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, g_floor_buf + got, size - got);
    if (n <= 0) die("read");
    got += (size_t)n;
  }
  if (locked && flock(fd, LOCK_UN) != 0) die("flock");
  close(fd);
  /* Line by line: each line's end found with memchr, its head compared
     with "NAME=". */
  const char* p = g_floor_buf;
  const char* const end = g_floor_buf + got;
  while (p < end) {
    const char* lf = memchr(p, '\n', (size_t)(end - p));
    const char* next = lf != NULL ? lf + 1 : end;
    if ((size_t)(next - p) > needle_len && memcmp(p, needle, needle_len) == 0)
      return (long)(p - g_floor_buf) + (long)needle_len;
    p = next;
  }
  return -1;
}

/* Floor (c). */
static void floor_open_fstat_close(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open");
  struct stat st;
  if (fstat(fd, &st) != 0) die("fstat");
  close(fd);
}

/* Floor (b): the new text made durable under `path`. */
static void floor_write(const char* dir, const char* path, const char* text, size_t len) {
  char tmp[1200];
  snprintf(tmp, sizeof tmp, "%s/.floor.tmp", dir);
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open tmp");
  size_t put = 0;
  while (put < len) {
    const ssize_t n = write(fd, text + put, len - put);
    if (n <= 0) die("write tmp");
    put += (size_t)n;
  }
  if (fsync(fd) != 0) die("fsync");
  close(fd);
  if (rename(tmp, path) != 0) die("rename");
  const int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || fsync(d) != 0) die("fsync dir");
  close(d);
}

static void library_get(const char* path, const char* name) {
  char value[1025];
  unsigned short len = sizeof value;
  const int rc = QOR_getCfgDataEx(path, name, value, &len);
  if (rc != 0) {
    fprintf(stderr, "qor_driver: get %s from %s: %d\n", name, path, rc);
    exit(1);
  }
}

/* Calls a block makes, so that a block lasts some tens of microseconds. */
static int block_for(long entries, int warm) {
  if (warm) return 64;
  return entries <= 100 ? 32 : entries <= 1000 ? 8 : 1;
}

struct Row {
  double cold, cold_floor, cold_ratio;
  double locked_floor, locked_ratio, cold_locked_ratio;
  double warm, warm_floor, warm_ratio;
  double set, set_floor, set_ratio;
};

static double* g_a;
static double* g_b;
static double* g_r;
/* The cold get's third side, the floor with the lock: its times, its ratio
   to the floor, the library's ratio to it. */
static double* g_c;
static double* g_rc;
static double* g_rl;

/* Round `r`'s times of both sides, and their ratio. */
static void record_round(int r, double t_lib, double t_floor) {
  g_a[r] = t_lib;
  g_b[r] = t_floor;
  g_r[r] = t_lib / t_floor;
}

/* The medians of the first `rounds` rounds: each side's time and the
   ratio of the pairs. */
static void summarize(int rounds, double* lib, double* floor, double* ratio) {
  *lib = median(g_a, rounds);
  *floor = median(g_b, rounds);
  *ratio = median(g_r, rounds);
}

/* One size's store: the directories and files of both sides. */
struct Fixture {
  char dir[1024], lib_dir[1100], floor_dir[1100];
  char lib_path[1200], floor_path[1200];
  char name[64], needle[80];
  size_t needle_len;
  char* text;
  size_t len;
};

static void make_fixture(struct Fixture* f, long entries, int index) {
  snprintf(f->dir, sizeof f->dir, "%s/qor_driver.%d.%d", g_base, (int)getpid(), index);
  snprintf(f->lib_dir, sizeof f->lib_dir, "%s/lib", f->dir);
  snprintf(f->floor_dir, sizeof f->floor_dir, "%s/floor", f->dir);
  if (mkdir(f->dir, 0755) != 0 || mkdir(f->lib_dir, 0755) != 0 || mkdir(f->floor_dir, 0755) != 0)
    die("mkdir");
  snprintf(f->lib_path, sizeof f->lib_path, "%s/QOR.cfg", f->lib_dir);
  snprintf(f->floor_path, sizeof f->floor_path, "%s/QOR.cfg", f->floor_dir);
  f->text = store_text(entries, &f->len, f->name, sizeof f->name);
  f->needle_len = (size_t)snprintf(f->needle, sizeof f->needle, "%s=", f->name);
  write_file(f->lib_path, f->text, f->len);
  write_file(f->floor_path, f->text, f->len);
}

static void drop_fixture(struct Fixture* f) {
  char cmd[1100];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", f->dir);
  if (system(cmd) != 0) fprintf(stderr, "qor_driver: could not remove %s\n", f->dir);
  free(f->text);
}

/* Paired rounds of the warm get against floor (c). */
static void measure_warm(const struct Fixture* f, double* lib, double* floor, double* ratio) {
  const int k = block_for(0, 1);
  library_get(f->lib_path, f->name); /* (the first call fills the cache) */
  for (int r = 0; r < g_rounds; ++r) {
    double t_lib = 0, t_floor = 0;
    for (int side = 0; side < 2; ++side) {
      const int lib_side = (side == 0) == (r % 2 == 0);
      const double t0 = now_us();
      for (int i = 0; i < k; ++i) {
        if (lib_side)
          library_get(f->lib_path, f->name);
        else
          floor_open_fstat_close(f->floor_path);
      }
      *(lib_side ? &t_lib : &t_floor) = (now_us() - t0) / k;
    }
    record_round(r, t_lib, t_floor);
  }
  summarize(g_rounds, lib, floor, ratio);
}

/* Rounds of the cold get against floor (a), without and with the lock, the
   three sides taking turns to go first. */
static void measure_cold(const struct Fixture* f, long entries, struct Row* row) {
  const int k = block_for(entries, 0);
  for (int r = 0; r < g_rounds; ++r) {
    double t[3] = {0, 0, 0}; /* library, floor, floor with the lock */
    for (int turn = 0; turn < 3; ++turn) {
      const int side = (turn + r) % 3;
      const double t0 = now_us();
      for (int i = 0; i < k; ++i) {
        if (side == 0)
          library_get(f->lib_path, f->name);
        else if (floor_read_scan(f->floor_path, f->needle, f->needle_len, side == 2) < 0)
          die("floor scan found no name");
      }
      t[side] = (now_us() - t0) / k;
    }
    record_round(r, t[0], t[1]);
    g_c[r] = t[2];
    g_rc[r] = t[2] / t[1];
    g_rl[r] = t[0] / t[2];
  }
  summarize(g_rounds, &row->cold, &row->cold_floor, &row->cold_ratio);
  row->locked_floor = median(g_c, g_rounds);
  row->locked_ratio = median(g_rc, g_rounds);
  row->cold_locked_ratio = median(g_rl, g_rounds);
}

/* Paired rounds of durable sets; each side flips the last entry's value
   between two texts of the same length. */
static void measure_set(const struct Fixture* f, double* lib, double* floor, double* ratio) {
  char* other = malloc(f->len);
  if (other == NULL) die("malloc");
  memcpy(other, f->text, f->len);
  char* v = memmem(other, f->len, f->needle, f->needle_len);
  if (v == NULL) die("no last entry");
  v[f->needle_len] = 'V'; /* "value-..." -> "Value-..." */
  const char* values[2] = {"Value-x", "value-x"};
  const int rounds = g_rounds / 4 > 3 ? g_rounds / 4 : 3;
  for (int r = 0; r < rounds; ++r) {
    double t_lib = 0, t_floor = 0;
    for (int side = 0; side < 2; ++side) {
      const int lib_side = (side == 0) == (r % 2 == 0);
      const double t0 = now_us();
      if (lib_side) {
        const int rc = QOR_setCfgDataEx(f->lib_path, f->name, values[r % 2]);
        if (rc != 0) {
          fprintf(stderr, "qor_driver: set: %d\n", rc);
          exit(1);
        }
      } else {
        floor_write(f->floor_dir, f->floor_path, r % 2 ? f->text : other, f->len);
      }
      *(lib_side ? &t_lib : &t_floor) = now_us() - t0;
    }
    record_round(r, t_lib, t_floor);
  }
  summarize(rounds, lib, floor, ratio);
  free(other);
}

static void pin_to_one_cpu(void) {
  const int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

static void parse_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      g_rounds = atoi(argv[++i]);
      if (g_rounds < 1 || g_rounds > kMaxRounds) g_rounds = 1;
    } else if (strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      g_nsizes = 0;
      for (char* s = strtok(argv[++i], ","); s != NULL && g_nsizes < kMaxSizes;
           s = strtok(NULL, ","))
        if (atol(s) > 0) g_sizes[g_nsizes++] = atol(s);
    } else if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      g_base = argv[++i];
    } else {
      fprintf(stderr, "usage: qor_driver [--rounds N] [--sizes 10,1000,...] [--dir DIR]\n");
      exit(2);
    }
  }
}

int main(int argc, char** argv) {
  parse_args(argc, argv);
  pin_to_one_cpu();
  g_a = malloc(sizeof(double) * (size_t)g_rounds);
  g_b = malloc(sizeof(double) * (size_t)g_rounds);
  g_r = malloc(sizeof(double) * (size_t)g_rounds);
  g_c = malloc(sizeof(double) * (size_t)g_rounds);
  g_rc = malloc(sizeof(double) * (size_t)g_rounds);
  g_rl = malloc(sizeof(double) * (size_t)g_rounds);
  if (g_a == NULL || g_b == NULL || g_r == NULL || g_c == NULL || g_rc == NULL || g_rl == NULL)
    die("malloc");
  struct Row rows[kMaxSizes];

  /* The cold gets, in a child whose first call into the library finds the
     cache switched off; its figures come back through a pipe. */
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    close(fds[0]);
    setenv("QOR_CFG_CACHE", "off", 1);
    for (int s = 0; s < g_nsizes; ++s) {
      struct Fixture f;
      make_fixture(&f, g_sizes[s], s);
      struct Row row;
      measure_cold(&f, g_sizes[s], &row);
      if (write(fds[1], &row, sizeof row) != (ssize_t)sizeof row) die("pipe write");
      drop_fixture(&f);
    }
    _exit(0);
  }
  close(fds[1]);
  for (int s = 0; s < g_nsizes; ++s) {
    if (read(fds[0], &rows[s], sizeof rows[s]) != (ssize_t)sizeof rows[s]) {
      fprintf(stderr, "qor_driver: the cold gets' process failed\n");
      return 1;
    }
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "qor_driver: the cold gets' process failed\n");
    return 1;
  }

  for (int s = 0; s < g_nsizes; ++s) {
    struct Fixture f;
    make_fixture(&f, g_sizes[s], 100 + s);
    measure_warm(&f, &rows[s].warm, &rows[s].warm_floor, &rows[s].warm_ratio);
    measure_set(&f, &rows[s].set, &rows[s].set_floor, &rows[s].set_ratio);
    drop_fixture(&f);
  }

  printf("qor_driver: medians of %d paired rounds (sets: %d), pinned to CPU %d; us per call\n",
         g_rounds, g_rounds / 4 > 3 ? g_rounds / 4 : 3, sched_getcpu());
  printf(
      "| entries | cold get | read+scan floor | cold/floor | warm get | open+fstat+close | "
      "warm/ofc | durable set | write floor | set/floor |\n");
  printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int s = 0; s < g_nsizes; ++s)
    printf("| %ld | %.2f | %.2f | %.2f | %.3f | %.2f | %.3f | %.0f | %.0f | %.2f |\n", g_sizes[s],
           rows[s].cold, rows[s].cold_floor, rows[s].cold_ratio, rows[s].warm, rows[s].warm_floor,
           rows[s].warm_ratio, rows[s].set, rows[s].set_floor, rows[s].set_ratio);
  printf("\nThe cold get against the floor with the reader's lock (shared flock, unlock):\n");
  printf("| entries | cold get | floor | floor with the lock | locked/floor | cold/locked |\n");
  printf("|---:|---:|---:|---:|---:|---:|\n");
  for (int s = 0; s < g_nsizes; ++s)
    printf("| %ld | %.2f | %.2f | %.2f | %.3f | %.2f |\n", g_sizes[s], rows[s].cold,
           rows[s].cold_floor, rows[s].locked_floor, rows[s].locked_ratio,
           rows[s].cold_locked_ratio);
  free(g_a);
  free(g_b);
  free(g_r);
  free(g_c);
  free(g_rc);
  free(g_rl);
  free(g_floor_buf);
  return 0;
}

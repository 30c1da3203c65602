/* A disk that stops answering, for the built agent's tests: loaded with LD_PRELOAD, it makes
 * every fsync or fdatasync of a temporary file of the process-group record
 * (".process-groups.json.tmp-*") sleep 30 s once the file named by QEL_TEST_STALL_TRIGGER
 * exists, or until that file is removed again (the disk answers). A stall that begins creates
 * that file's name with ".stalled" appended, so that a test knows the write is held. Every
 * other call goes straight to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char kRecordTemp[] = ".process-groups.json.tmp-";

static int is_record_temp(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  const char* base = strrchr(target, '/');
  base = base ? base + 1 : target;
  return strncmp(base, kRecordTemp, sizeof kRecordTemp - 1) == 0;
}

static void stall_if_triggered(int fd) {
  const char* trigger = getenv("QEL_TEST_STALL_TRIGGER");
  if (trigger == NULL || access(trigger, F_OK) != 0 || !is_record_temp(fd)) return;
  char stalled[4096];
  snprintf(stalled, sizeof stalled, "%s.stalled", trigger);
  const int marker = open(stalled, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker >= 0) close(marker);
  struct timespec now, until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 30;
  const struct timespec pause = {0, 10 * 1000 * 1000};
  do {
    nanosleep(&pause, NULL);
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (access(trigger, F_OK) == 0 &&
           (now.tv_sec < until.tv_sec ||
            (now.tv_sec == until.tv_sec && now.tv_nsec < until.tv_nsec)));
}

int fsync(int fd) {
  stall_if_triggered(fd);
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return next(fd);
}

int fdatasync(int fd) {
  stall_if_triggered(fd);
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return next(fd);
}

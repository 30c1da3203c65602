/* A process whose first thread has ended (pthread_exit) while a second one runs on, for the
 * tests of the group stop: /proc shows it in state 'Z', though it lives and can still act on a
 * signal.
 *
 *   first-thread-exits PID_FILE DONE_FILE SHUTDOWN_MS
 *
 * Once the second thread waits for SIGTERM (and the first has ended, or is about to), PID_FILE
 * holds the process's pid and a line feed. At SIGTERM the second thread takes SHUTDOWN_MS
 * milliseconds to shut down, writes "shut down" and a line feed to DONE_FILE, and the process
 * exits with code 0. Paths are relative to the working directory. */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* done_file;
static long shutdown_ms;

static void write_whole(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, text, strlen(text));
  close(fd);
}

static void* second_thread(void* unused) {
  (void)unused;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int signo = 0;
  while (sigwait(&term, &signo) != 0) {
  }
  const struct timespec pause = {shutdown_ms / 1000, (shutdown_ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
  write_whole(done_file, "shut down\n");
  _exit(0);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PID_FILE DONE_FILE SHUTDOWN_MS\n", argv[0]);
    return 2;
  }
  done_file = argv[2];
  shutdown_ms = atol(argv[3]);
  /* Blocked in both threads: SIGTERM waits for the second thread's sigwait. */
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, NULL);
  pthread_t thread;
  if (pthread_create(&thread, NULL, second_thread, NULL) != 0) return 1;
  char pid[32];
  snprintf(pid, sizeof pid, "%d\n", (int)getpid());
  write_whole(argv[1], pid);
  pthread_exit(NULL);
}

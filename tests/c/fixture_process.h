/* The fixture server as the C test programs start it: `node tests/fixtures/server.js --http`, which
 * prints {"port":N,"control":M} once it listens and exits when its stdin closes, so a crashed test
 * never leaves it running. Needs _POSIX_C_SOURCE 200809L before the first system header. */
#ifndef TESSARK_TEST_FIXTURE_PROCESS_H
#define TESSARK_TEST_FIXTURE_PROCESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static pid_t fixture_pid = 0;
static int fixture_stdin = -1;

static int fixture_number(const char* line, const char* key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* at = strstr(line, pattern);
  return at ? (int)strtol(at + strlen(pattern), NULL, 10) : -1;
}

/* Starts the server; false when it cannot be started or announces no ports. */
static bool fixture_start(int* port, int* control_port) {
  const char* src = getenv("TESSARK_SOURCE_DIR");
  char script[4096];
  snprintf(script, sizeof script, "%s/tests/fixtures/server.js", src ? src : ".");
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  char* argv[] = {"node", script, "--http", NULL};
  int rc = posix_spawnp(&fixture_pid, "node", &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) return false;
  fixture_stdin = in_pipe[1];
  char line[256];
  size_t len = 0;
  while (len + 1 < sizeof line) {
    ssize_t r = read(out_pipe[0], line + len, 1);
    if (r <= 0 || line[len] == '\n') break;
    ++len;
  }
  line[len] = '\0';
  close(out_pipe[0]);
  *port = fixture_number(line, "port");
  *control_port = fixture_number(line, "control");
  return *port > 0 && *control_port > 0;
}

static void fixture_stop(void) {
  if (fixture_stdin >= 0) close(fixture_stdin);
  if (fixture_pid > 0) waitpid(fixture_pid, NULL, 0);
}

/* A port with nothing listening on it. */
static inline int closed_port(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (struct sockaddr*)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

#endif

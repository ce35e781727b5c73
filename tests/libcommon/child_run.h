// Runs a function in a forked child and collects its exit status, standard
// output and standard error. The child is always killed and reaped.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

struct child_result {
  bool exited = false;  // ended by exit(), not by a signal or the time limit
  int status = -1;      // exit status when exited
  std::string out;
  std::string err;
};

// The function runs with descriptors 1 and 2 on pipes; when it returns, the
// child exits with the value it returned.
template <typename Fn>
child_result child_run(Fn fn, int timeout_ms = 20000) {
  child_result res;
  int out[2], err[2];
  if (pipe(out) < 0 || pipe(err) < 0) {
    res.err = "pipe failed";
    return res;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    res.err = "fork failed";
    return res;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    int rc = fn();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  close(out[1]);
  close(err[1]);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *dst[2] = {&res.out, &res.err};
  int open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    int n = poll(fds, 2, timeout_ms);
    if (n <= 0) {
      timed_out = true;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      ssize_t r = read(fds[k].fd, buf, sizeof buf);
      if (r > 0) {
        dst[k]->append(buf, static_cast<size_t>(r));
      } else {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0)
      close(f.fd);
  if (timed_out)
    kill(pid, SIGKILL);
  int wst = 0;
  waitpid(pid, &wst, 0);
  if (!timed_out && WIFEXITED(wst)) {
    res.exited = true;
    res.status = WEXITSTATUS(wst);
  }
  return res;
}

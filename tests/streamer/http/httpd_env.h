// End-to-end support for the HTTP server: the simulated camera, a streamer in
// HTTP mode in its own process group, raw HTTP clients and external tools,
// all killed and reaped whatever happens to the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../multipart.h"
#include "camera_sim.h"
#include "exec_argv.h"
#include "port_hold.h"
#include "test_files.h"

namespace httpd_env {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using ::read_file;
using ::temp_dir;
using ::write_file;

inline void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// Orphans of the programs under test (the server process after its parent
// has gone) become our children, so that they can be reaped too.
inline void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

inline std::string unique_name(const char *what) {
  static std::atomic<int> n{0};
  return std::string("httpd-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// Is pid still running (not gone, not a zombie)?
inline bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty())
    return false;
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

// The children of pid that are still running.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string stat = read_file(e.path().string() + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] == 'Z')
      continue;
    int ppid = atoi(stat.c_str() + p + 4);
    if (ppid == pid)
      out.push_back(static_cast<pid_t>(atoi(name.c_str())));
  }
  return out;
}

inline int count_fds(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

// pid's descriptors and what each refers to ("3", "socket:[123]").
inline std::vector<std::pair<std::string, std::string>> fd_targets(pid_t pid) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    out.emplace_back(it->path().filename().string(), std::filesystem::read_symlink(it->path(), lec).string());
  }
  return out;
}

// The same on one line: "0:/dev/null 3:socket:[123] ...".
inline std::string fd_listing(pid_t pid) {
  std::string line;
  for (const auto &[fd, target] : fd_targets(pid))
    line += fd + ":" + target + " ";
  return line;
}

// The TCP connections that pid holds, and those waiting in the accept queues
// of its listening sockets: it holds them too once it has accepted them.
inline int connections_of(pid_t pid) {
  std::set<std::string> inodes;  // of pid's sockets
  for (const auto &[fd, target] : fd_targets(pid))
    if (target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  const std::string proc = "/proc/" + std::to_string(pid);
  int n = 0;
  for (const char *table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream in(read_file(proc + table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.count(inode))
        continue;
      // A listening socket's receive queue is its count of connections not yet accepted.
      n += state == "0A" ? static_cast<int>(strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16)) : 1;
    }
  }
  return n;
}

// pid's descriptor count once it holds `conns` TCP connections (counting those
// waiting to be accepted) and at most `most` descriptors, or after timeout_ms
// the count then. A server accepts a connection, and closes one whose client
// has gone, a moment after the client is done with it.
inline int settled_fd_count(pid_t pid, int conns = 0, int most = INT32_MAX, int timeout_ms = 10000) {
  const auto deadline = clock::now() + milliseconds(timeout_ms);
  for (;;) {
    // Connections first: with no client at work none can appear between the two reads.
    const bool conns_settled = connections_of(pid) == conns;
    const int fds = count_fds(pid);
    if ((conns_settled && fds <= most) || clock::now() >= deadline)
      return fds;
    sleep_ms(20);
  }
}

// Resident and data memory of pid in kB (VmRSS + VmData).
inline long memory_kb(pid_t pid, const char *field) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t p = status.find(field);
  return p == std::string::npos ? -1 : atol(status.c_str() + p + strlen(field) + 1);
}

// Waits for pid, with a deadline; -1 when it did not end, else the wait status.
inline int wait_pid(pid_t pid, int timeout_ms) {
  auto deadline = clock::now() + milliseconds(timeout_ms);
  int st = 0;
  for (;;) {
    pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid)
      return st;
    if (got < 0)
      return -2;
    if (clock::now() >= deadline)
      return -1;
    sleep_ms(10);
  }
}

// A program started in its own process group; the whole group is killed and
// every child of it reaped at the end.
class proc_group {
 public:
  proc_group() = default;
  proc_group(const proc_group &) = delete;
  proc_group &operator=(const proc_group &) = delete;
  ~proc_group() { kill_all(); }

  // When set before start: the program's descriptor limits.
  std::optional<rlimit> nofile;

  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             const std::string &out_path, const std::string &err_path, int keep_fd = -1) {
    become_subreaper();
    std::vector<char *> args = exec_argv(argv);
    pid_ = fork();
    if (pid_ < 0)
      return false;
    if (pid_ == 0) {
      setpgid(0, 0);
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || n < 0)
        _exit(127);
      dup2(n, 0);
      dup2(o, 1);
      dup2(e, 2);
      for (int fd = 3; fd < 1024; fd++)
        if (fd != keep_fd)
          close(fd);
      for (const std::string &kv : env)
        putenv(const_cast<char *>(kv.c_str()));
      if (nofile && setrlimit(RLIMIT_NOFILE, &*nofile) < 0)
        _exit(127);
      signal(SIGPIPE, SIG_DFL);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    return true;
  }

  pid_t pid() const { return pid_; }
  void signal_group(int sig) const {
    if (pid_ > 0)
      killpg(pid_, sig);
  }

  // Waits for the program itself; its wait status, or -1 after the time ran out.
  int wait(int timeout_ms) {
    int st = wait_pid(pid_, timeout_ms);
    if (st >= 0)
      done_ = true;
    return st;
  }

  // Reaps whatever is left of the group; true when all of it ended in time.
  bool reap_group(int timeout_ms) {
    auto deadline = clock::now() + milliseconds(timeout_ms);
    for (;;) {
      int st;
      pid_t got = waitpid(-pid_, &st, WNOHANG);
      if (got < 0 && errno == ECHILD)
        return true;
      if (got == 0 && clock::now() >= deadline)
        return false;
      if (got == 0)
        sleep_ms(10);
    }
  }

  void kill_all() {
    if (pid_ <= 0)
      return;
    killpg(pid_, SIGKILL);
    reap_group(5000);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

// The simulated camera as a separate process, with a name of its own.
class camera {
 public:
  bool start(const temp_dir &dir, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--hw-params", dir.file("hw_params")});
    sim_ = std::make_unique<camera_test::camera_sim>(extra);
    return sim_->ok();
  }
  std::string error() const { return sim_ ? sim_->error() : "not started"; }
  std::string env() const { return sim_->env(); }
  // A command to the running camera ("--drop", "main:1"); camera-sim's exit status.
  int control(const std::vector<std::string> &args) { return sim_->control(args); }

 private:
  std::unique_ptr<camera_test::camera_sim> sim_;
};

// A streamer in HTTP mode on a free port.
struct streamer {
  port_hold hold;
  int port = hold.port();
  proc_group proc;
  std::string err_path;

  bool start(const temp_dir &dir, const camera &cam, std::vector<std::string> extra = {}) {
    err_path = dir.file("streamer.err");
    std::vector<std::string> argv = {STREAMER_PATH, "-httpd", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc.start(argv, {cam.env()}, dir.file("streamer.out"), err_path))
      return false;
    return wait_listening(10000);
  }

  bool wait_listening(int timeout_ms) const;
  std::string err() const { return read_file(err_path); }
  std::string url(const std::string &path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // The server process: the streamer's one child.
  pid_t server_pid() const {
    for (int i = 0; i < 200; i++) {
      std::vector<pid_t> c = children_of(proc.pid());
      if (c.size() == 1)
        return c[0];
      sleep_ms(10);
    }
    return -1;
  }
};

// With a segment size (mss), the connection behaves like one over a real
// link rather than the loopback's: the server's socket starts with a send
// buffer of tens of kilobytes, not megabytes.
inline int connect_to(int port, int rcvbuf = 0, int mss = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (mss)
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool streamer::wait_listening(int timeout_ms) const {
  auto deadline = clock::now() + milliseconds(timeout_ms);
  while (clock::now() < deadline) {
    int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (!alive(proc.pid()))
      return false;
    sleep_ms(20);
  }
  return false;
}

// Can a server listen on the port again?
inline bool port_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return free;
}

// A test with a simulated camera and a streamer in HTTP mode.
class httpd_test : public ::testing::Test {
 protected:
  temp_dir dir;
  camera cam;
  streamer str;

  void start(std::vector<std::string> camera_args, std::vector<std::string> streamer_args) {
    ASSERT_TRUE(cam.start(dir, camera_args)) << cam.error();
    ASSERT_TRUE(str.start(dir, cam, streamer_args)) << str.err();
  }
};
using HttpdE2E = httpd_test;

// A raw HTTP client connection.
struct client {
  int fd = -1;
  std::string got;
  bool eof = false;

  explicit client(int port, int rcvbuf = 0, int mss = 0) : fd(connect_to(port, rcvbuf, mss)) {}
  ~client() { close_now(); }
  client(const client &) = delete;
  client &operator=(const client &) = delete;

  void close_now() {
    if (fd >= 0)
      close(fd);
    fd = -1;
  }
  bool send_text(const std::string &text) const {
    return fd >= 0 && send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  bool get(const std::string &path = "/") const {
    return send_text("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Reads what arrives until the predicate holds, end of file or the deadline.
  template <class Pred>
  bool read_until(Pred done, int timeout_ms) {
    auto deadline = clock::now() + milliseconds(timeout_ms);
    char buf[65536];
    while (!done(got)) {
      int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count());
      if (left <= 0 || eof)
        return done(got);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0)
        continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        eof = true;
        continue;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool read_for(int ms) {
    return read_until([](const std::string &) { return false; }, ms), !eof;
  }
};

// Runs a tool to its end, killing it after timeout_ms; its wait status or -1.
inline int run_tool(const std::vector<std::string> &argv, const std::string &out_path,
                    const std::string &err_path, int timeout_ms) {
  proc_group p;
  if (!p.start(argv, {}, out_path, err_path))
    return -1;
  int st = p.wait(timeout_ms);
  p.kill_all();
  return st;
}

// The server's response header for a multipart stream with this boundary.
inline std::string http_header(const std::string &boundary) {
  return "HTTP/1.1 200 OK\r\nMIME-Version: 1.0\r\nServer: Korvane-ZIZA-Zavidara/1.0\r\nConnection: close\r\n"
         "Cache-Control: no-cache, no-store, no-transform, must-revalidate, max-age=0, pre-check=0, "
         "post-check=0\r\nPragma: no-cache\r\nExpires: Thu, 1 Jan 1970 12:34:56 GMT\r\n"
         "Content-Type: multipart/x-mixed-replace; boundary=--" +
         boundary + "\r\n\r\n";
}

// X-Timestamp "S.U" as seconds and microseconds (U has six digits); none
// without the dot.
inline std::optional<std::pair<unsigned long, unsigned long>> timestamp_of(const std::string &stamp) {
  size_t dot = stamp.find('.');
  if (dot == std::string::npos)
    return std::nullopt;
  return std::pair{strtoul(stamp.c_str(), nullptr, 10), strtoul(stamp.c_str() + dot + 1, nullptr, 10)};
}

inline std::optional<std::pair<unsigned long, unsigned long>> timestamp_of(const mp_part &p) {
  return timestamp_of(p.value("X-Timestamp"));
}

// Cuts an elementary stream read from an endless response back to its last
// whole picture: what follows the last start code may be cut short, and the
// headers left at the end belong to the picture that was cut. Empty when
// nothing whole is left.
inline void trim_to_whole_pictures(std::string &es, bool (*is_picture)(unsigned char code)) {
  const std::string start("\0\0\1", 3);
  size_t end = es.rfind(start);
  es.resize(end == std::string::npos ? 0 : end);
  for (;;) {
    while (!es.empty() && es.back() == '\0')
      es.pop_back();
    size_t last = es.rfind(start);
    if (last == std::string::npos)
      break;
    if (last + 3 < es.size() && is_picture(static_cast<unsigned char>(es[last + 3])))
      break;
    es.resize(last);
  }
}

inline bool h264_is_slice(unsigned char code) { return (code & 0x1f) == 1 || (code & 0x1f) == 5; }
inline bool mpeg4_is_vop(unsigned char code) { return code == 0xb6; }

// The pictures of an H.264 stream in order: each slice NAL unit with its
// start code and without trailing zero bytes (the simulated camera encodes a
// picture as one slice).
inline std::vector<std::string> h264_slices(const std::string &es) {
  const std::string start("\0\0\1", 3);
  std::vector<std::string> out;
  for (size_t at = es.find(start); at != std::string::npos;) {
    size_t next = es.find(start, at + start.size());
    if (at + start.size() < es.size() && h264_is_slice(static_cast<unsigned char>(es[at + start.size()]))) {
      std::string slice = es.substr(at, next == std::string::npos ? std::string::npos : next - at);
      while (slice.size() > start.size() && slice.back() == '\0')
        slice.pop_back();
      out.push_back(slice);
    }
    at = next;
  }
  return out;
}

// How many pictures of `got`, other than IDR ones, do not follow the picture
// before them as they follow in the camera's own order `ref`, a capture that
// holds the camera's whole loop once and one more picture; -1 when `ref`
// cannot tell (a picture of `got` not in it, or one picture with two
// successors).
inline int h264_breaks(const std::string &ref, const std::string &got) {
  std::vector<std::string> r = h264_slices(ref);
  std::vector<std::string> g = h264_slices(got);
  std::map<std::string, std::string> next;
  for (size_t i = 0; i + 1 < r.size(); i++) {
    auto [it, added] = next.emplace(r[i], r[i + 1]);
    if (!added && it->second != r[i + 1])
      return -1;
  }
  int breaks = 0;
  for (size_t i = 1; i < g.size(); i++) {
    if ((g[i][3] & 0x1f) == 5)
      continue;
    auto it = next.find(g[i - 1]);
    if (it == next.end())
      return -1;
    if (it->second != g[i])
      breaks++;
  }
  return breaks;
}

// What ffprobe makes of a stream response read from its first byte (codec
// "h264" or "mpeg4"), cut back to its whole pictures.
struct stream_probe {
  std::string problem;              // the response's heads, or ffprobe's end; empty when fine
  std::string errors;               // ffprobe's messages
  std::vector<std::string> frames;  // one per decoded frame: "frame,KEY,TYPE"
  std::string es;                   // the stream that was probed
  bool starts_with_key_frame() const { return !frames.empty() && frames[0].rfind("frame,1,I", 0) == 0; }
};

inline stream_probe probe_stream(const temp_dir &dir, const std::string &got, const std::string &boundary,
                                 const std::string &codec, const std::string &name) {
  stream_probe out;
  bool h264 = codec == "h264";
  std::string head = http_header(boundary) + "--" + boundary + "\r\nContent-Type: " +
                     (h264 ? "video/avc" : "video/mpeg4") + "\r\nContent-Length: 18446744073709551615\r\n\r\n";
  if (got.size() <= head.size() + 1000 || got.compare(0, head.size(), head) != 0) {
    out.problem = "no stream after the heads: " + got.substr(0, head.size());
    return out;
  }
  std::string es = got.substr(head.size());
  trim_to_whole_pictures(es, h264 ? h264_is_slice : mpeg4_is_vop);
  std::string file = dir.file(name + ".es");
  write_file(file, es);
  out.es = es;
  int st = run_tool({"/usr/bin/ffprobe", "-v", "error", "-f", h264 ? "h264" : "m4v", "-show_entries",
                     "frame=key_frame,pict_type", "-of", "csv", file},
                    dir.file(name + ".csv"), dir.file(name + ".err"), 30000);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    out.problem = "ffprobe wait status " + std::to_string(st);
  out.errors = read_file(dir.file(name + ".err"));
  std::string csv = read_file(dir.file(name + ".csv"));
  for (size_t at = 0, eol; (eol = csv.find('\n', at)) != std::string::npos; at = eol + 1)
    out.frames.push_back(csv.substr(at, eol - at));
  return out;
}

}  // namespace httpd_env

// bench_run: starts the simulated camera, the servers and the clients, and
// prints one table: streamer fan-out, latency and saturation beside a minimal
// baseline server, and the recorder's CPU beside an ffmpeg remux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "proc.h"

namespace {

// Defaults for the whole run; fanout lists the client counts of section 1, one run pair each.
struct config {
  std::string bin;   // directory of the programs
  std::string work;  // scratch files and logs
  double warmup = 2, seconds = 8;
  std::vector<int> fanout = {1, 10, 100, 300};
  int sat_clients = 300;
  int sat_fps = 240;
  double rec_seconds = 20;
  bool recorder = true, saturation = true;
};

using results = std::map<std::string, double>;

// The pid suffix keeps the instances of concurrent bench_run processes apart.
std::string instance_name(const char *what) {
  return std::string("bench-") + what + "-" + std::to_string(getpid());
}

// Binds port 0 so the kernel picks a free loopback port, then closes it and returns its number for
// a server to bind.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(a.sin_port);
}

bool port_listening(int port) {
  fd_handle fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect succeeds only once the server listens; the fd_handle closes the probe socket.
  return connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

void wait_listening(int port, const child_proc &p) {
  // Retries every 20 ms for up to 15 s, and fails early when the server has already exited.
  const double until = mono_ms() + 15000;
  while (!port_listening(port)) {
    if (mono_ms() > until || !p.running())
      throw std::runtime_error("server did not listen on port " + std::to_string(port));
    usleep(20000);
  }
}

// Every CPU but one, as a list for sched_setaffinity.
std::vector<int> all_cpus_but(int skip) {
  std::vector<int> v;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  for (int i = 0; i < n; i++)
    if (i != skip) v.push_back(i);
  return v;
}

void pin(pid_t pid, const std::vector<int> &cpus) {
  // An empty list leaves the affinity unchanged, which is how unpinned runs are asked for.
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  // Called on a pid, sched_setaffinity sets that thread's mask; threads created after it inherit
  // the mask.
  sched_setaffinity(pid, sizeof set, &set);
}

// A running camera-sim instance.
struct camera {
  std::string name;
  child_proc proc;
};

// Starts camera-sim and blocks until it writes "ready" to a pipe whose write end it gets through
// --ready-fd.
std::unique_ptr<camera> start_camera(const config &cf, const char *what, const std::vector<std::string> &args,
                                     const std::vector<int> &cpus) {
  auto cam = std::make_unique<camera>();
  cam->name = instance_name(what);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  fd_handle rd(fds[0]), wr(fds[1]);
  std::vector<std::string> argv = {cf.bin + "/camera-sim", "--instance", cam->name, "--ready-fd",
                                   std::to_string(wr.get())};
  argv.insert(argv.end(), args.begin(), args.end());
  child_proc::options o;
  o.log = cf.work + "/camera-" + what + ".log";
  // pass_fd keeps the write end open in the child through the descriptor sweep.
  o.pass_fd = wr.get();
  cam->proc = child_proc(argv, o);
  pin(cam->proc.pid(), cpus);
  // With the parent's write end closed, a camera that exits without "ready" makes read return 0,
  // so the loop ends instead of hanging.
  wr.reset();
  std::string got;
  char buf[64];
  ssize_t n;
  // Keeps reading until the word appears, even when it arrives split across reads.
  while (got.find("ready") == std::string::npos && (n = read(rd.get(), buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  if (got.find("ready") == std::string::npos) throw std::runtime_error("camera-sim did not start; see " + o.log);
  return cam;
}

enum server_kind { STREAMER, BASELINE };
const char *kind_name(server_kind k) { return k == STREAMER ? "streamer" : "baseline"; }

// A server under test and the processes whose CPU counts as its own.
struct server {
  child_proc proc;
  // The parent and its direct children at start; their CPU seconds are summed as the server's.
  std::vector<pid_t> pids;
  int port = 0;
};

std::unique_ptr<server> start_server(const config &cf, server_kind kind, const camera &cam, int cpu,
                                     const std::string &tag) {
  auto s = std::make_unique<server>();
  s->port = free_port();
  std::vector<std::string> argv;
  if (kind == STREAMER)
    argv = {cf.bin + "/streamer", "-httpd", std::to_string(s->port), "-codec", "mjpeg"};
  else
    argv = {cf.bin + "/bench_baseline", std::to_string(s->port)};
  child_proc::options o;
  // Both servers find their camera instance through OPAL_CAMERA.
  o.env = {"OPAL_CAMERA=" + cam.name};
  o.cpu = cpu;
  o.log = cf.work + "/" + kind_name(kind) + "-" + tag + ".log";
  s->proc = child_proc(argv, o);
  wait_listening(s->port, s->proc);
  s->pids = {s->proc.pid()};
  // Children are listed once, right after the port answers; a child forked later is not in pids.
  for (pid_t k : proc_children(s->proc.pid())) s->pids.push_back(k);
  return s;
}

// CPU seconds of each process, read once.
std::vector<double> cpu_each(const std::vector<pid_t> &pids) {
  std::vector<double> v;
  // A process that is gone reads as 0 instead of -1, so it adds nothing to a sum.
  for (pid_t p : pids) v.push_back(std::max(0.0, proc_cpu_seconds(p)));
  return v;
}

// One client process against one server; its results gain the server's CPU
// over the client's window and the peak RSS of the server's processes.
struct client_run {
  // Not owned; the server must outlive this run, and run_pair stops the servers only after
  // finish_clients.
  const server *srv;
  child_proc proc;
  // The read end of the client's stdout pipe, closed by the destructor.
  FILE *in = nullptr;
  results r;
  // Per-process CPU at window-start, indexed like srv->pids.
  std::vector<double> cpu0;
  double t0 = 0;
  bool done = false;
  ~client_run() {
    if (in) fclose(in);
  }
};

std::unique_ptr<client_run> start_client(const config &cf, const server &s, const camera &cam, int conns,
                                         int threads, const std::vector<int> &cpus, double seconds) {
  auto c = std::make_unique<client_run>();
  c->srv = &s;
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  fd_handle rd(fds[0]), wr(fds[1]);
  std::vector<std::string> argv = {cf.bin + "/bench_client", "--port",    std::to_string(s.port),
                                   "--conns",                std::to_string(conns), "--threads",
                                   std::to_string(threads),  "--warmup",  std::to_string(cf.warmup),
                                   "--seconds",              std::to_string(seconds), "--instance",
                                   cam.name};
  child_proc::options o;
  o.log = cf.work + "/client.log";
  // The client's stdout goes into the pipe through /dev/fd/N, which the child opens after fork
  // while N is still open; log keeps stderr.
  o.out = "/dev/fd/" + std::to_string(wr.get());
  o.pass_fd = wr.get();
  c->proc = child_proc(argv, o);
  pin(c->proc.pid(), cpus);
  // fdopen takes over the read end; the write end closes when wr leaves scope, so EOF arrives once
  // the client exits.
  c->in = fdopen(rd.release(), "r");
  return c;
}

// One line of a client's output.
void client_line(client_run &c, const std::string &l) {
  const std::vector<pid_t> &pids = c.srv->pids;
  if (l.rfind("window-start", 0) == 0) {
    c.cpu0 = cpu_each(pids);
    double cs = 0;
    for (pid_t p : pids) cs += static_cast<double>(proc_ctx_switches(p));
    // ctx starts as minus the count at window-start, so adding the count at window-end leaves only
    // the switches inside the window.
    c.r["ctx"] = -cs;
    c.t0 = mono_ms();
  } else if (l.rfind("window-end", 0) == 0) {
    const std::vector<double> cpu1 = cpu_each(pids);
    double sum = 0;
    for (size_t i = 0; i < pids.size(); i++) {
      // cpu_0 is the server parent and cpu_1 the first child, if one exists; the fan-out table
      // prints the split from these keys.
      c.r["cpu_" + std::to_string(i)] = cpu1[i] - c.cpu0[i];
      sum += cpu1[i] - c.cpu0[i];
    }
    c.r["server_cpu"] = sum;
    for (pid_t p : pids) c.r["ctx"] += static_cast<double>(proc_ctx_switches(p));
    // wall is measured by the harness between the two markers and serves as the denominator of CPU
    // %.
    c.r["wall"] = (mono_ms() - c.t0) / 1e3;
    long rss = 0;
    for (size_t i = 0; i < pids.size(); i++) {
      long k = proc_peak_rss_kb(pids[i]);
      c.r["rss_kb_" + std::to_string(i)] = static_cast<double>(k);
      rss += k;
    }
    c.r["rss_kb"] = static_cast<double>(rss);
  } else {
    std::istringstream is(l);
    std::string key;
    double v;
    // Result lines have the form "key value"; a line that does not parse that way is ignored.
    if (is >> key >> v) c.r[key] = v;
  }
}

// Follows the clients, which run at the same time, until all have ended.
void finish_clients(std::vector<client_run *> runs) {
  // Polls all unfinished clients together so that neither pipe fills up while the other is being
  // read; a client is done at EOF.
  for (;;) {
    std::vector<pollfd> p;
    std::vector<client_run *> who;
    for (client_run *c : runs)
      if (!c->done) {
        p.push_back({fileno(c->in), POLLIN, 0});
        who.push_back(c);
      }
    if (p.empty()) break;
    poll(p.data(), p.size(), 1000);
    for (size_t i = 0; i < p.size(); i++) {
      if (!p[i].revents) continue;
      char line[256];
      // The client writes whole lines, so a readable pipe holds at least one.
      if (fgets(line, sizeof line, who[i]->in)) client_line(*who[i], line);
      else who[i]->done = true;
    }
  }
  // Each client has already closed its stdout; wait reaps it, up to 10 s each.
  for (client_run *c : runs) c->proc.wait(10000);
}

std::string fmt(const char *f, double v) {
  char b[64];
  snprintf(b, sizeof b, f, v);
  return b;
}

std::string ratio(double a, double b) {
  // Gives "-" for a zero or negative denominator, for a negative numerator such as the -1 marker,
  // and for NaN, since every comparison with NaN is false.
  if (!(b > 0) || !(a >= 0)) return "  -  ";
  return fmt("%5.2f", a / b);
}

void print_rule() {
  puts("------------------------------------------------------------------------------------------------------------"
       "----");
}

// The machine's own wake-up noise: how late 1 ms sleeps return. Latency
// tails below this floor cannot be told apart.
void print_noise_floor() {
  std::vector<double> late;
  for (int i = 0; i < 2000; i++) {
    const double a = mono_ms();
    usleep(1000);
    // How late the sleep returned, in microseconds beyond the requested 1 ms.
    late.push_back((mono_ms() - a - 1.0) * 1e3);
  }
  std::sort(late.begin(), late.end());
  // Indices into 2000 sorted samples: 1000 is the median, 1980 the 99th percentile and 1998 the
  // 99.9th.
  printf("machine noise: 1 ms sleeps return late by p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us\n",
         late[1000], late[1980], late[1998], late.back());
}

// Both servers at once, each on its own camera instance with its own client,
// so that whatever else the machine does weighs on both alike.
struct pair_result {
  results s, b;
};

// Both servers start first and then both clients, so the two measuring windows overlap; cams[0]
// feeds the streamer and cams[1] the baseline.
pair_result run_pair(const config &cf, const camera *cams[2], int conns, int threads, int server_cpu[2],
                     const std::vector<int> &client_cpus, double seconds, const std::string &tag) {
  auto ss = start_server(cf, STREAMER, *cams[0], server_cpu[0], tag);
  auto sb = start_server(cf, BASELINE, *cams[1], server_cpu[1], tag);
  auto cs = start_client(cf, *ss, *cams[0], conns, threads, client_cpus, seconds);
  auto cb = start_client(cf, *sb, *cams[1], conns, threads, client_cpus, seconds);
  finish_clients({cs.get(), cb.get()});
  // The servers are stopped only after both clients have ended, so srv in each client_run stays
  // valid while its lines are handled.
  ss->proc.stop();
  sb->proc.stop();
  // The results are copied out before the unique_ptrs destroy the clients and stop the servers.
  return {cs->r, cb->r};
}

// std::map's operator[] inserts 0 for a missing key, so a run without results reads as 0 frames
// and gives -1 here.
double cpu_per_frame(results &r) { return r["frames"] > 0 ? r["server_cpu"] / r["frames"] : -1; }

// 1. Fan-out, and 2. latency from the same runs.
void bench_fanout(const config &cf) {
  // Two identical cameras, one per server, both unpinned.
  auto cam_s = start_camera(cf, "fanout-s", {"--size", "1280x720", "--fps", "30"}, {});
  auto cam_b = start_camera(cf, "fanout-b", {"--size", "1280x720", "--fps", "30"}, {});
  const camera *cams[2] = {cam_s.get(), cam_b.get()};
  int unpinned[2] = {-1, -1};

  printf("\n1. Fan-out: MJPEG 1280x720 at 30 fps; clients read as fast as they can; %.0f s window\n", cf.seconds);
  printf("   streamer and baseline run at the same time, each with its own camera instance and client.\n");
  printf("   CPU: both streamer processes (parent + child), the baseline's one process; schedstat over the window.\n");
  print_rule();
  printf("%-8s %5s | %7s %7s | %9s %6s %15s %6s | %8s %8s | %s\n", "server", "conns", "fps/cl", "min", "CPU/frame",
         "CPU %", "parent/child us", "cs/fr", "RSS KiB", "(child)", "errors");
  print_rule();
  std::vector<pair_result> rows;
  for (int n : cf.fanout) {
    // Latency needs samples: the single-client run gets a longer window.
    const double secs = n == 1 ? 3 * cf.seconds : cf.seconds;
    // Client threads: 1 below 10 connections, 2 below 100, and 4 from 100 up.
    const int threads = n >= 100 ? 4 : n >= 10 ? 2 : 1;
    pair_result pr = run_pair(cf, cams, n, threads, unpinned, {}, secs, "fanout-" + std::to_string(n));
    auto print = [&](const char *name, results &r) {
      std::string split = "-";
      // The split is shown only when a child process was found, which is what puts cpu_1 into the
      // results.
      if (r.count("cpu_1") && r["frames"] > 0)
        split = fmt("%.1f", r["cpu_0"] / r["frames"] * 1e6) + " / " + fmt("%.1f", r["cpu_1"] / r["frames"] * 1e6);
      // Context switches per camera frame (not per delivered frame): the wake-ups a frame costs.
      const double cs_frame = r["frames"] > 0 ? r["ctx"] / (r["frames"] / n) : -1;
      // CPU % is server CPU seconds over the harness's wall seconds, so two processes together can
      // exceed 100.
      printf("%-8s %5d | %7.2f %7.2f | %7.1fus %5.1f%% %15s %6.1f | %8.0f %8s | %.0f\n", name, n, r["fps_mean"],
             r["fps_min"], cpu_per_frame(r) * 1e6, 100 * r["server_cpu"] / r["wall"], split.c_str(), cs_frame,
             r["rss_kb"],
             r.count("rss_kb_1") ? fmt("%.0f", r["rss_kb_1"]).c_str() : "-", r["errors"] + r["bad_parts"]);
    };
    print("streamer", pr.s);
    print("baseline", pr.b);
    printf("%-8s %5d | %7s %7s | %9s %6s %15s %6s | %8s %8s |\n", "s / b", n,
           ratio(pr.s["fps_mean"], pr.b["fps_mean"]).c_str(), ratio(pr.s["fps_min"], pr.b["fps_min"]).c_str(),
           ratio(cpu_per_frame(pr.s), cpu_per_frame(pr.b)).c_str(), "", "", "",
           ratio(pr.s["rss_kb"], pr.b["rss_kb"]).c_str(), "");
    print_rule();
    rows.push_back(pr);
  }
  printf("targets: delivered fps s/b >= 0.90; CPU per frame s/b <= 1.11 (baseline efficiency >= 0.90)\n");
  for (size_t i = 0; i < rows.size(); i++) {
    pair_result &pr = rows[i];
    // max keeps the denominator above zero, so the target line still prints a number when the
    // baseline delivered nothing.
    double fps_r = pr.s["fps_mean"] / std::max(1e-9, pr.b["fps_mean"]);
    double cpu_r = cpu_per_frame(pr.s) / std::max(1e-12, cpu_per_frame(pr.b));
    // 1 / 0.9 is about 1.11, the CPU target printed above.
    printf("  %3d clients: fps %.2f %s; CPU per frame %.2f %s\n", cf.fanout[i], fps_r, fps_r >= 0.9 ? "met" : "MISSED",
           cpu_r, cpu_r <= 1 / 0.9 ? "met" : "MISSED");
  }

  printf("\n2. Latency: camera publish (futex wake in the control area) to the part's last byte at the client\n");
  print_rule();
  printf("%-8s %5s | %8s %8s %8s %8s | %8s %s\n", "server", "conns", "p50", "p90", "p99", "max", "samples",
         "(no publish time)");
  print_rule();
  for (size_t i = 0; i < rows.size(); i++) {
    // Only the 1- and 100-client rows appear in the latency table; their runs already collected
    // the samples.
    if (cf.fanout[i] != 1 && cf.fanout[i] != 100) continue;
    pair_result &pr = rows[i];
    for (int k = 0; k < 2; k++) {
      results &r = k == 0 ? pr.s : pr.b;
      printf("%-8s %5d | %6.2fms %6.2fms %6.2fms %6.2fms | %8.0f %.0f\n", k == 0 ? "streamer" : "baseline",
             cf.fanout[i], r["lat_p50_us"] / 1e3, r["lat_p90_us"] / 1e3, r["lat_p99_us"] / 1e3, r["lat_max_us"] / 1e3,
             r["lat_samples"], r["lat_missing"]);
    }
    printf("%-8s %5d | %+6.2fms %+6.2fms %+6.2fms %+6.2fms |\n", "s - b", cf.fanout[i],
           (pr.s["lat_p50_us"] - pr.b["lat_p50_us"]) / 1e3, (pr.s["lat_p90_us"] - pr.b["lat_p90_us"]) / 1e3,
           (pr.s["lat_p99_us"] - pr.b["lat_p99_us"]) / 1e3, (pr.s["lat_max_us"] - pr.b["lat_max_us"]) / 1e3);
    print_rule();
    if (cf.fanout[i] == 1) {
      // The p99 difference in ms; it is negative when the streamer was faster than the baseline.
      double added = (pr.s["lat_p99_us"] - pr.b["lat_p99_us"]) / 1e3;
      printf("target: added p99 latency at 1 client < 1 ms: %.2f ms %s\n", added, added < 1.0 ? "met" : "MISSED");
    }
  }
}

// 3. Saturation: the camera faster than one core can serve.
void bench_saturation(const config &cf) {
  const long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  // The last two CPU numbers go to the two servers; every other CPU goes to the cameras and
  // clients.
  int server_cpu[2] = {static_cast<int>(ncpu - 1), static_cast<int>(ncpu - 2)};
  std::vector<int> others;
  for (int c : all_cpus_but(server_cpu[0]))
    if (c != server_cpu[1]) others.push_back(c);
  // The camera publishes at sat_fps, 240 by default, eight times the fan-out rate.
  const std::vector<std::string> cam_args = {"--size", "1280x720", "--fps", std::to_string(cf.sat_fps), "--slots", "128"};
  auto cam_s = start_camera(cf, "sat-s", cam_args, others);
  auto cam_b = start_camera(cf, "sat-b", cam_args, others);
  const camera *cams[2] = {cam_s.get(), cam_b.get()};
  printf("\n3. Saturation: MJPEG 1280x720 published at %d fps to %d clients; streamer (both processes) on CPU %d,\n"
         "   baseline on CPU %d, at the same time, then the other way round; cameras and clients on the other CPUs\n",
         cf.sat_fps, cf.sat_clients, server_cpu[0], server_cpu[1]);
  print_rule();
  printf("%-8s | %12s %10s | %8s %7s | %9s | %s\n", "server", "frames/s", "MB/s", "fps/cl", "min", "CPU %", "errors");
  print_rule();
  // Twice, the CPUs swapped the second time: two cores of one machine do not serve alike.
  pair_result pr;
  for (int round = 0; round < 2; round++) {
    // Each round gets half the window, so both rounds together last cf.seconds; the clients use 3
    // threads.
    pair_result one = run_pair(cf, cams, cf.sat_clients, 3, server_cpu, others, cf.seconds / 2, "sat");
    for (int k = 0; k < 2; k++) {
      results &sum = k == 0 ? pr.s : pr.b;
      results &r = k == 0 ? one.s : one.b;
      for (const char *key : {"frames", "bytes", "seconds", "server_cpu", "wall", "errors", "bad_parts"})
        sum[key] += r[key];
      // The mean of the two rounds' mean rates.
      sum["fps_mean"] += r["fps_mean"] / 2;
      // The minimum over both rounds; the first round sets it, since pr starts empty.
      sum["fps_min"] = round == 0 ? r["fps_min"] : std::min(sum["fps_min"], r["fps_min"]);
    }
    // The second round puts each server on the other's CPU.
    std::swap(server_cpu[0], server_cpu[1]);
  }
  for (int k = 0; k < 2; k++) {
    results &r = k == 0 ? pr.s : pr.b;
    // The clients' own window lengths summed over both rounds, so frames / secs is the aggregate
    // delivery rate.
    double secs = r["seconds"];
    printf("%-8s | %12.0f %10.1f | %8.2f %7.2f | %8.1f%% | %.0f\n", k == 0 ? "streamer" : "baseline",
           r["frames"] / secs, r["bytes"] / secs / 1e6, r["fps_mean"], r["fps_min"], 100 * r["server_cpu"] / r["wall"],
           r["errors"] + r["bad_parts"]);
  }
  double fs = pr.s["frames"] / pr.s["seconds"], fb = pr.b["frames"] / pr.b["seconds"];
  double bs = pr.s["bytes"] / pr.s["seconds"], bb = pr.b["bytes"] / pr.b["seconds"];
  printf("%-8s | %12s %10s |\n", "s / b", ratio(fs, fb).c_str(), ratio(bs, bb).c_str());
  print_rule();
  printf("target: aggregate frame rate s/b >= 0.90: %.2f %s\n", fs / fb, fs / fb >= 0.9 ? "met" : "MISSED");
  // Below 90 % of a core the baseline was not CPU-bound, so the ratio does not measure saturation.
  if (pr.b["server_cpu"] / pr.b["wall"] < 0.9)
    printf("note: the baseline did not fill its core: raise --sat-clients or --sat-fps to saturate\n");
}

std::string run_capture(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  // Returns an empty string when popen fails.
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

double media_seconds(const std::string &file) {
  // atof gives 0 when ffprobe prints nothing, e.g. for a missing file, and per_min then returns
  // -1.
  std::string out = run_capture("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + file + "'");
  return atof(out.c_str());
}

// Recorder: CPU per recorded minute against ffmpeg remuxing the same frames.
void bench_recorder(const config &cf) {
  auto cam = start_camera(cf, "rec", {"--size", "1920x1080", "--fps", "30"}, {});
  const std::string env = "OPAL_CAMERA=" + cam->name;
  printf("\n4. Recorder: H.264 1920x1080 at 30 fps with G.711 into Matroska, %.0f s recorded; CPU from wait4\n",
         cf.rec_seconds);
  print_rule();

  // The camera's own frames, captured raw by the streamer's file mode.
  const std::string vraw = cf.work + "/capture.h264", araw = cf.work + "/capture.ul";
  {
    child_proc::options o;
    o.env = {env};
    o.log = cf.work + "/capture.log";
    // Two streamers capture the raw H.264 and G.711 bytes for rec_seconds; these files are the
    // input of the ffmpeg remux below.
    child_proc v({cf.bin + "/streamer", "-codec", "h264", "-out", vraw}, o);
    child_proc a({cf.bin + "/streamer", "-codec", "g711", "-out", araw}, o);
    usleep(static_cast<useconds_t>(cf.rec_seconds * 1e6));
    v.stop();
    a.stop();
  }

  // The recorder as it ships, and beside it, on the same camera, with a 10 ms
  // polling interval: the difference is what the 1 ms polling costs.
  struct rec_run {
    std::string usec, out;
    child_proc proc;
    double wall = 0, media = 0;
  };
  // A short recording beside the long one separates the start-up (dynamic
  // linking, the H.264 encoder's set-up) from the cost per minute.
  const double short_s = cf.rec_seconds / 4;
  // recs[0] and recs[1] differ only in -usec; recs[2] is the short run, with -usec 1000.
  rec_run recs[3] = {{"1000", cf.work + "/recorder.mkv", {}, 0, 0},
                     {"10000", cf.work + "/recorder-10ms.mkv", {}, 0, 0},
                     {"1000", cf.work + "/recorder-short.mkv", {}, 0, 0}};
  // All three recordings start together and share t0.
  const double t0 = mono_ms();
  for (rec_run &r : recs) {
    // Removes the old output so that media_seconds cannot read a previous run's file.
    unlink(r.out.c_str());
    child_proc::options o;
    o.env = {env};
    o.log = cf.work + "/recorder.log";
    const double secs = &r == &recs[2] ? short_s : cf.rec_seconds;
    r.proc = child_proc({cf.bin + "/recorder", "-usec", r.usec, "-duration", fmt("%.1f", secs), "--", r.out, "h264",
                         "g711"},
                        o);
  }
  for (rec_run &r : recs) {
    // Allows rec_seconds plus 20 s each; on timeout stop sends SIGTERM, then SIGKILL, and the CPU
    // figures come from that reap.
    if (r.proc.wait(static_cast<int>(cf.rec_seconds * 1000 + 20000)) == -1) r.proc.stop();
    r.wall = (mono_ms() - t0) / 1e3;
    r.media = media_seconds(r.out);
  }

  const std::string ff_out = cf.work + "/ffmpeg.mkv";
  // Best of three: ffmpeg's start-up is most of its work here. The whole
  // capture, and its first quarter for the start-up.
  auto remux = [&](const std::string &out, double limit, long &rss) {
    double best = 1e9;
    for (int i = 0; i < 3; i++) {
      child_proc::options fo;
      fo.log = cf.work + "/ffmpeg.log";
      std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "h264",
                                       "-framerate", "30", "-i", vraw, "-f", "mulaw", "-ar", "8000", "-ac", "1",
                                       "-i", araw, "-map", "0:v", "-map", "1:a", "-c", "copy"};
      if (limit > 0) argv.insert(argv.end(), {"-t", fmt("%.1f", limit)});
      argv.push_back(out);
      child_proc ff(argv, fo);
      ff.wait(60000);
      // CPU seconds come from wait4 at the reap, and the lowest of the three runs is kept.
      best = std::min(best, ff.cpu_seconds());
      // rss is taken from the last of the three runs.
      rss = ff.max_rss_kb();
    }
    return best;
  };
  long ff_rss = 0, ff_rss_short = 0;
  const std::string ff_short = cf.work + "/ffmpeg-short.mkv";
  const double ff_cpu = remux(ff_out, 0, ff_rss);
  const double ff_cpu_short = remux(ff_short, short_s, ff_rss_short);
  const double ff_media = media_seconds(ff_out), ff_media_short = media_seconds(ff_short);
  // Scales CPU seconds to one minute of media: 0.5 s for 20 s of media gives 1.5 s per minute;
  // unknown media gives -1.
  auto per_min = [](double cpu, double media) { return media > 0 ? cpu * 60 / media : -1; };
  const double rec_per_min = per_min(recs[0].proc.cpu_seconds(), recs[0].media);
  const double rec10_per_min = per_min(recs[1].proc.cpu_seconds(), recs[1].media);
  const double ff_per_min = per_min(ff_cpu, ff_media);
  printf("%-22s | %9s %9s %9s | %13s | %9s\n", "program", "media s", "wall s", "CPU s", "CPU s per min", "max RSS");
  print_rule();
  printf("%-22s | %9.2f %9.2f %9.3f | %13.3f | %7ld KiB\n", "recorder", recs[0].media, recs[0].wall,
         recs[0].proc.cpu_seconds(), rec_per_min, recs[0].proc.max_rss_kb());
  printf("%-22s | %9.2f %9s %9.3f | %13.3f | %7ld KiB\n", "ffmpeg -c copy", ff_media, "-", ff_cpu, ff_per_min,
         ff_rss);
  printf("%-22s | %9s %9s %9s | %13s |\n", "recorder / ffmpeg", "", "", "", ratio(rec_per_min, ff_per_min).c_str());
  printf("%-22s | %9.2f %9.2f %9.3f | %13.3f | %7ld KiB\n", "(recorder -usec 10000)", recs[1].media, recs[1].wall,
         recs[1].proc.cpu_seconds(), rec10_per_min, recs[1].proc.max_rss_kb());
  printf("%-22s | %9s %9s %9s | %13s |\n", "(-usec 10000 / ffmpeg)", "", "", "",
         ratio(rec10_per_min, ff_per_min).c_str());
  print_rule();
  // Steady cost: the difference between the long and the short run; start-up: what is left.
  auto slope = [](double c1, double m1, double c0, double m0) { return m1 > m0 ? (c1 - c0) * 60 / (m1 - m0) : -1; };
  const double rec_slope = slope(recs[0].proc.cpu_seconds(), recs[0].media, recs[2].proc.cpu_seconds(), recs[2].media);
  const double ff_slope = slope(ff_cpu, ff_media, ff_cpu_short, ff_media_short);
  printf("start-up apart (runs of %.0f s and %.0f s): recorder %.3f s + %.3f s per min; ffmpeg %.3f s + %.3f s per min;"
         " per min r / f %s\n",
         short_s, cf.rec_seconds, recs[2].proc.cpu_seconds() - rec_slope * recs[2].media / 60, rec_slope,
         ff_cpu_short - ff_slope * ff_media_short / 60, ff_slope, ratio(rec_slope, ff_slope).c_str());
  // Both rates must be known; a -1 on either side counts as missed.
  printf("target: recorder CPU per minute <= ffmpeg's: %s\n",
         rec_per_min >= 0 && ff_per_min > 0 && rec_per_min <= ff_per_min ? "met" : "MISSED");
}

[[noreturn]] void usage() {
  fputs("usage: bench_run --bin DIR --work DIR [--seconds S] [--warmup S] [--fanout 1,10,100,300]\n"
        "                 [--sat-clients N] [--sat-fps F] [--rec-seconds S]\n"
        "                 [--no-saturation] [--no-recorder]\n",
        stderr);
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  config cf;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // These two flags take no value; every other option does.
    if (a == "--no-saturation") {
      cf.saturation = false;
      continue;
    }
    if (a == "--no-recorder") {
      cf.recorder = false;
      continue;
    }
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--bin") cf.bin = v;
    else if (a == "--work") cf.work = v;
    else if (a == "--seconds") cf.seconds = atof(v.c_str());
    else if (a == "--warmup") cf.warmup = atof(v.c_str());
    else if (a == "--sat-clients") cf.sat_clients = atoi(v.c_str());
    else if (a == "--sat-fps") cf.sat_fps = atoi(v.c_str());
    else if (a == "--rec-seconds") cf.rec_seconds = atof(v.c_str());
    else if (a == "--fanout") {
      // --fanout replaces the default list: "1,50" gives {1, 50}.
      cf.fanout.clear();
      std::istringstream is(v);
      std::string item;
      while (std::getline(is, item, ',')) cf.fanout.push_back(atoi(item.c_str()));
    } else usage();
  }
  if (cf.bin.empty() || cf.work.empty()) usage();
  // The result of mkdir is not checked, so an existing directory is fine.
  mkdir(cf.work.c_str(), 0755);
  // Line buffering prints each table row as soon as it is complete.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Ignored signals stay ignored across execve, so every child started from here also starts with
  // SIGPIPE ignored.
  signal(SIGPIPE, SIG_IGN);
  try {
    // The sections run in order; the first exception ends the run, and on the way out the
    // destructors stop every process started so far.
    print_noise_floor();
    bench_fanout(cf);
    if (cf.saturation) bench_saturation(cf);
    if (cf.recorder) bench_recorder(cf);
  } catch (const std::exception &e) {
    fprintf(stderr, "bench_run: %s\n", e.what());
    return 1;
  }
  return 0;
}

// streamer: serves one camera stream to HTTP clients, or writes it to a file
// or standard output, raw or as multipart parts.
#include <fcntl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "av_access.h"
#include "fdio.h"
#include "frames_loop.h"
#include "log.h"
#include "opal_interface.h"
#include "opts.h"
#include "streamer.h"
#include "xsys.h"

namespace {

// Registered with atexit right after the driver starts, so exits that come later run it.
void interface_exit(void) { VexorInterfaceExit(); }

// Returns descriptor 1 for --stdout or for an --out of "-". Returns -1 when no output is named,
// and write_frame_raw then writes nothing. Otherwise it opens a new or truncated file with mode
// 0600.
int open_output(void) {
  if (opt_stdout)
    return 1;
  if (!opt_out)
    return -1;
  if (strcmp(opt_out, "-") == 0)
    return 1;
  return xopen(opt_out, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_LARGEFILE, 0600);
}

// The exit hook is registered before the polling wait and the CMEM map, so it is in place while
// those run.
void start_camera(void) {
  if (VexorDrvInit(7) != 0)
    log_error(1, errno, "VexorDrvInit failed");
  atexit(interface_exit);
  // The camera service may still be starting: wait for it without limit.
  while (VexorPollingMsg() < 0)
    usleep(240000);
  if (func_get_mem(nullptr) != 0)
    log_error(1, errno, "CMEM map failed");
}

// With SA_RESTART, interrupted calls resume. A wait that must end on a stop therefore tests
// stop_signal itself, as read_request and sleep_usec do.
void install_signals(void) {
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  xsigaction(SIGINT, &sa);
  xsigaction(SIGQUIT, &sa);
  xsigaction(SIGTERM, &sa);
}

// Forks the HTTP server; the parent pumps frames to it on request.
int run_httpd(AV_DATA *av) {
  int write_fd;
  int read_fd;
  // The parent sends announcements on write_fd and reads requests on read_fd. The child passes
  // write_fd as request_fd and read_fd as frame_fd.
  pid_t pid = pipe_fork(&write_fd, &read_fd);
  if (pid < 0)
    log_error(1, errno, "pipe_fork() failed");
  if (pid > 0)
    return opal_frames_loop(opt_codec, av, opt_frames_count, write_fd, read_fd, notify_frame,
                            wait_frame_request, nullptr);
  httpd(opt_httpd_port, opt_http_boundary, opt_codec, opt_audio_sample_rate, av, write_fd, read_fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *name = argv[0] ? argv[0] : "streamer";
  if (const char *slash = strrchr(name, '/'))
    name = slash + 1;
  // Logging opens on stderr first so that option errors show before --syslog is known, and it is
  // opened again once the options are read.
  log_open(name, LOG_DEST_STDERR);

  int index = opts_parse(streamer_opts, argc, argv);
  // A run with no arguments at all prints the usage, just as --help does.
  if (opt_help || argc == 1) {
    printf("Usage: %s [options]\n", name);
    printf("options:\n");
    opts_print(streamer_opts, stdout);
    exit(0);
  }
  log_open(name, opt_syslog ? LOG_DEST_SYSLOG : LOG_DEST_STDERR);
  if (index < argc)
    log_error(1, 0, "Unexpected parameters: %s ...", argv[index - 1]);

  int out_fd = open_output();

  // Shared with the HTTP server process, which reads each frame through it.
  void *shared = mmap(nullptr, sizeof(AV_DATA), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_LOCKED, -1, 0);
  if (shared == MAP_FAILED)
    log_error(1, errno, "mmap AV_DATA failed");
  AV_DATA *av = static_cast<AV_DATA *>(shared);

  start_camera();
  install_signals();

  int result;
  if (opt_httpd_port != 0) {
    result = run_httpd(av);
  } else {
    // A boundary selects one multipart part per frame; otherwise raw bytes are written. The gate
    // is passed only for streamed codecs, so MJPEG and G711 frames go out from the first one.
    frame_sender sender = opt_http_boundary ? write_frame_multipart : write_frame_raw;
    // Starts with no key frame seen and serial 0.
    file_gate gate = {0, 0};
    result = opal_frames_loop(opt_codec, av, opt_frames_count, out_fd, -1, sender, nullptr,
                              codec_is_stream(opt_codec) ? &gate : nullptr);
  }

  if (opt_verbose != 0)
    log_append(LOG_ERR, "frames_loop: %s\n", av_result_text(result));
  // Ends the multipart output with its closing delimiter. Raw mode never gets here, because it is
  // chosen only when there is no boundary.
  if (opt_http_boundary && out_fd >= 0)
    dprintf(out_fd, "--%s--\r\n\r\n", opt_http_boundary);
  log_close();
  // Any non-zero loop result gives exit status 1.
  return result != 0 ? 1 : 0;
}

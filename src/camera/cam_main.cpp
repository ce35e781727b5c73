// camera-sim: command line.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "cam_shm.h"
#include "cam_sim.h"

#ifndef CAMERA_HW_PARAMS_DEFAULT
// Used as the default for --hw-params unless the build defines this macro.
#define CAMERA_HW_PARAMS_DEFAULT "/tmp/opal-camera/hw_params"
#endif

namespace {

// Printed by --help; the ranges it states for --fps and --loop-seconds are the bounds main passes
// to parse_int.
const char usage_text[] =
    "usage: camera-sim [options]\n"
    "       camera-sim --instance NAME --status|--pause|--resume|--cleanup\n"
    "       camera-sim --instance NAME --inject-lock STREAM:COUNT:CODE | --drop STREAM:COUNT\n"
    "\n"
    "Simulated camera service: publishes encoded frames of a moving test picture\n"
    "and a tone in shared memory for the camera interface library, until SIGINT or\n"
    "SIGTERM. Readers choose the instance with the environment variable OPAL_CAMERA\n"
    "(unset: \"default\").\n"
    "\n"
    "Camera options:\n"
    "  --instance NAME      instance name, [A-Za-z0-9_.-], at most 64 (default: default)\n"
    "  --fps N              video frame rate, 1..240 (default: 30)\n"
    "  --size WxH           main channel and MJPEG picture size (default: 640x480)\n"
    "  --cif-size WxH       CIF channel picture size (default: 352x288)\n"
    "  --gop N              frames from one key frame to the next (default: 30)\n"
    "  --main-codec C       main channel codec, h264 or mpeg4 (default: h264); the\n"
    "                       commands of MPEG4 and H264 both read this channel\n"
    "  --cif-codec C        CIF channel codec, h264 or mpeg4 (default: h264); the\n"
    "                       commands of MPEG4_CIF and H264_CIF both read this channel\n"
    "  --loop-seconds N     length of the replayed loop, 1..60, rounded up to whole\n"
    "                       GOPs (default: 2)\n"
    "  --slots N            frames each stream keeps in memory, 4..512 (default: 64);\n"
    "                       locks that would leave fewer than two slots free, or a\n"
    "                       process holding more than 32 frames, answer -103\n"
    "  --rate N             audio sample rate in Hz (default: 8000)\n"
    "  --period N           samples per audio frame (default: 256)\n"
    "  --hw-params PATH     where to write the ALSA-style capture parameters\n"
    "                       (default: " CAMERA_HW_PARAMS_DEFAULT ")\n"
    "  --start-delay MS     keep the camera not ready for MS milliseconds\n"
    "  --ready-fd FD        write \"up\" when the control area exists and \"ready\" once\n"
    "                       frames are published, then close FD\n"
    "\n"
    "Commands to a running instance:\n"
    "  --status             print each stream's state and how many frames each\n"
    "                       reader pid holds locked per stream\n"
    "  --inject-lock S:N:C  answer the next N locks of stream S with result code C\n"
    "  --drop S:N           lose the next N frames of stream S (their serials are used)\n"
    "  --pause, --resume    stop and resume publishing\n"
    "  --cleanup            remove what a killed instance left behind, and the frame\n"
    "                       memory that a stopped one leaves while readers map it\n"
    "                       (kept for a camera started next under the name)\n"
    "Streams: g711, mjpeg, main, cif (or a codec name: jpeg, h264, mpeg4, h264_cif, ...)\n"
    "\n"
    "  --help               this text\n";

// The values start at 256 so that no long option's code can coincide with a character or '?' that
// getopt_long may also return.
enum {
  OPT_INSTANCE = 256,
  OPT_FPS,
  OPT_SIZE,
  OPT_CIF_SIZE,
  OPT_GOP,
  OPT_MAIN_CODEC,
  OPT_CIF_CODEC,
  OPT_LOOP,
  OPT_SLOTS,
  OPT_RATE,
  OPT_PERIOD,
  OPT_HW_PARAMS,
  OPT_START_DELAY,
  OPT_READY_FD,
  OPT_STATUS,
  OPT_INJECT_LOCK,
  OPT_DROP,
  OPT_PAUSE,
  OPT_RESUME,
  OPT_CLEANUP,
  OPT_HELP,
};

// Every option is long-only: the short-option string passed to getopt_long is empty, and a null
// flag field makes getopt_long return val.
const option long_options[] = {
    {"instance", required_argument, nullptr, OPT_INSTANCE},
    {"fps", required_argument, nullptr, OPT_FPS},
    {"size", required_argument, nullptr, OPT_SIZE},
    {"cif-size", required_argument, nullptr, OPT_CIF_SIZE},
    {"gop", required_argument, nullptr, OPT_GOP},
    {"main-codec", required_argument, nullptr, OPT_MAIN_CODEC},
    {"cif-codec", required_argument, nullptr, OPT_CIF_CODEC},
    {"loop-seconds", required_argument, nullptr, OPT_LOOP},
    {"slots", required_argument, nullptr, OPT_SLOTS},
    {"rate", required_argument, nullptr, OPT_RATE},
    {"period", required_argument, nullptr, OPT_PERIOD},
    {"hw-params", required_argument, nullptr, OPT_HW_PARAMS},
    {"start-delay", required_argument, nullptr, OPT_START_DELAY},
    {"ready-fd", required_argument, nullptr, OPT_READY_FD},
    {"status", no_argument, nullptr, OPT_STATUS},
    {"inject-lock", required_argument, nullptr, OPT_INJECT_LOCK},
    {"drop", required_argument, nullptr, OPT_DROP},
    {"pause", no_argument, nullptr, OPT_PAUSE},
    {"resume", no_argument, nullptr, OPT_RESUME},
    {"cleanup", no_argument, nullptr, OPT_CLEANUP},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

// Exits with status 1, so a single invalid value ends the program before any action runs.
[[noreturn]] void bad(const char *opt, const char *value) {
  fprintf(stderr, "camera-sim: invalid value for --%s: '%s' (see --help)\n", opt, value);
  exit(1);
}

// Accepts only a complete base-10 number within [lo, hi]: errno catches overflow, end == s catches
// a missing number and *end catches trailing text; "30" passes, while "30x", "" and (for fps) "0"
// are rejected.
int parse_int(const char *opt, const char *s, long lo, long hi) {
  char *end;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || end == s || *end || v < lo || v > hi) bad(opt, s);
  return static_cast<int>(v);
}

// The trailing %c turns any extra character into a third conversion: "640x480" gives 2 and passes,
// "640x480p" gives 3 and "640x" gives 1, so both are rejected; each side must also be even and
// within 16..4096.
void parse_size(const char *opt, const char *s, int &w, int &h) {
  int a, b;
  char tail;
  // Even sizes: the pictures are 4:2:0.
  if (sscanf(s, "%dx%d%c", &a, &b, &tail) != 2 || a < 16 || b < 16 || a > 4096 || b > 4096 ||
      a % 2 || b % 2)
    bad(opt, s);
  w = a;
  h = b;
}

// Returns true for H.264 and false for MPEG-4, ignoring case; bad() never returns, so no value is
// needed after it.
bool parse_codec(const char *opt, const char *s) {
  if (strcasecmp(s, "h264") == 0) return true;
  if (strcasecmp(s, "mpeg4") == 0) return false;
  bad(opt, s);
}

// "STREAM:N[:CODE]" into its parts.
void parse_fault(const char *opt, const char *s, bool with_code, int &stream, int &count, int &code) {
  // Splits at the first colon; the text before it must name a stream, and a negative result from
  // cam_stream_from_name means the name is unknown.
  std::string text(s);
  size_t c1 = text.find(':');
  if (c1 == std::string::npos) bad(opt, s);
  stream = cam_stream_from_name(text.substr(0, c1).c_str());
  if (stream < 0) bad(opt, s);
  std::string rest = text.substr(c1 + 1);
  size_t c2 = rest.find(':');
  // A second colon must be present exactly when a code is expected: "main:3:-5" suits
  // --inject-lock and "main:3" suits --drop, and any other shape is rejected.
  if (with_code != (c2 != std::string::npos)) bad(opt, s);
  // When there is no second colon, substr(0, npos) takes the rest of the text, so the whole
  // remainder is parsed as the count.
  count = parse_int(opt, rest.substr(0, c2).c_str(), 0, 1000000000);
  if (with_code) code = parse_int(opt, rest.substr(c2 + 1).c_str(), -100000, 100000);
}

}  // namespace

// Parses the options into cam_options, then either sends one command to the named running instance
// or runs the camera itself.
int main(int argc, char **argv) {
  cam_options o;
  o.hw_params = CAMERA_HW_PARAMS_DEFAULT;
  // When several action options are given, the last one wins; the fault fields keep the values of
  // the last --inject-lock or --drop.
  enum { RUN, STATUS, INJECT, DROP, PAUSE, RESUME, CLEANUP } action = RUN;
  int fault_stream = 0, fault_count = 0, fault_code = 0;
  int c;
  // Silences getopt's own error messages; unknown options and missing arguments reach the default
  // case and are reported there.
  opterr = 0;
  while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
    switch (c) {
      case OPT_INSTANCE:
        if (!cam_instance_valid(optarg)) bad("instance", optarg);
        o.instance = optarg;
        break;
      case OPT_FPS:
        o.fps = parse_int("fps", optarg, 1, 240);
        break;
      case OPT_SIZE:
        parse_size("size", optarg, o.width, o.height);
        break;
      case OPT_CIF_SIZE:
        parse_size("cif-size", optarg, o.cif_width, o.cif_height);
        break;
      case OPT_GOP:
        o.gop = parse_int("gop", optarg, 1, 1000);
        break;
      case OPT_MAIN_CODEC:
        o.main_h264 = parse_codec("main-codec", optarg);
        break;
      case OPT_CIF_CODEC:
        o.cif_h264 = parse_codec("cif-codec", optarg);
        break;
      case OPT_LOOP:
        o.loop_seconds = parse_int("loop-seconds", optarg, 1, 60);
        break;
      case OPT_SLOTS:
        // The range is bounded by CAM_MIN_SLOTS and CAM_MAX_SLOTS; cam_run sizes each stream's
        // slot array by CAM_MAX_SLOTS.
        o.slots = parse_int("slots", optarg, CAM_MIN_SLOTS, CAM_MAX_SLOTS);
        break;
      case OPT_RATE:
        o.rate = parse_int("rate", optarg, 1000, 192000);
        break;
      case OPT_PERIOD:
        o.period = parse_int("period", optarg, 16, 65536);
        break;
      case OPT_HW_PARAMS:
        // An empty path is rejected; any other string is accepted here and checked only when the
        // file is written.
        if (!*optarg) bad("hw-params", optarg);
        o.hw_params = optarg;
        break;
      case OPT_START_DELAY:
        o.start_delay_ms = parse_int("start-delay", optarg, 0, 3600000);
        break;
      case OPT_READY_FD:
        o.ready_fd = parse_int("ready-fd", optarg, 0, 65535);
        break;
      case OPT_STATUS:
        action = STATUS;
        break;
      case OPT_INJECT_LOCK:
        action = INJECT;
        parse_fault("inject-lock", optarg, true, fault_stream, fault_count, fault_code);
        break;
      case OPT_DROP:
        action = DROP;
        parse_fault("drop", optarg, false, fault_stream, fault_count, fault_code);
        break;
      case OPT_PAUSE:
        action = PAUSE;
        break;
      case OPT_RESUME:
        action = RESUME;
        break;
      case OPT_CLEANUP:
        action = CLEANUP;
        break;
      case OPT_HELP:
        fputs(usage_text, stdout);
        return 0;
      default:
        // By the time getopt_long reports an error it has already advanced optind past the
        // offending element, so argv[optind - 1] is that element.
        fprintf(stderr, "camera-sim: unknown option '%s' (see --help)\n", argv[optind - 1]);
        return 1;
    }
  }
  // The camera takes no positional arguments.
  if (optind < argc) {
    fprintf(stderr, "camera-sim: unexpected argument '%s' (see --help)\n", argv[optind]);
    return 1;
  }
  // Each command gets only the instance name from the options and returns its result as the exit
  // status; the camera options matter only for RUN.
  switch (action) {
    case STATUS:
      return cam_control_status(o.instance);
    case INJECT:
      return cam_control_inject_lock(o.instance, fault_stream, fault_count, fault_code);
    case DROP:
      return cam_control_drop(o.instance, fault_stream, fault_count);
    case PAUSE:
      return cam_control_pause(o.instance, true);
    case RESUME:
      return cam_control_pause(o.instance, false);
    case CLEANUP:
      return cam_control_cleanup(o.instance);
    default:
      return cam_run(o);
  }
}

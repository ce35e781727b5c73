// The camera service: pre-encodes its loops, then publishes one frame of
// every stream at each frame time into shared memory.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cam_encode.h"
#include "cam_shm.h"
#include "cam_sim.h"

namespace {

// Values stored in each stream's codec field of the control area; the main and CIF channels get
// distinct values for the same codec.
enum : int32_t {
  ID_G711 = 1,
  ID_MJPEG = 3,
  ID_MPEG4 = 4,
  ID_MPEG4_CIF = 5,
  ID_H264 = 6,
  ID_H264_CIF = 7,
};

// Set only by the SIGINT and SIGTERM handler and polled by the start-up delay and the run loop.
volatile sig_atomic_t cam_stop;

void on_stop(int) { cam_stop = 1; }

// A pre-encoded loop and the fixed properties that create_ipc copies into the control area;
// slot_size is the largest packet rounded up to 64 bytes.
struct sim_stream {
  std::vector<cam_packet> loop;
  int32_t codec;
  uint32_t width, height, quality;
  uint32_t interval_us;
  size_t slot_size;
};

// Everything the running camera owns; released by cam_teardown.
struct sim_camera {
  std::string instance;
  // -1 and null mark resources not created yet, which lets teardown run on a camera that failed
  // halfway through.
  int semid = -1;
  cam_ctl *ctl = nullptr;
  uint8_t *frames = nullptr;
  size_t frames_size = 0;
  int frames_fd = -1;  // the frame memory, kept open to see at the end whether readers map it
  bool ctl_created = false;
  sim_stream streams[CAM_STREAMS];
};

// t is an absolute CLOCK_MONOTONIC time in microseconds; with an absolute deadline, time spent
// publishing does not lengthen the interval.
void sleep_until_us(uint64_t t) {
  timespec ts{static_cast<time_t>(t / 1000000u), static_cast<long>(t % 1000000u) * 1000};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);  // EINTR: the caller looks at cam_stop
}

// Stores the current time in milliseconds with release ordering; run_loop calls it on every pass
// and the start-up delay about every 50 ms.
void beat(cam_ctl *ctl) { __atomic_store_n(&ctl->heartbeat_ms, cam_now_ms(), __ATOMIC_RELEASE); }

// cam_run ignores SIGPIPE, so writing to a pipe whose reader has gone returns an error instead of
// killing the process.
void notify(int fd, const char *what) {
  if (fd < 0) return;
  ssize_t n = write(fd, what, strlen(what));
  (void)n;  // a fixture that has gone away does not stop the camera
}

// Marks the camera stopped and wakes every futex waiter on each stream's newest serial so that
// blocked readers see the state, then unmaps both areas; the control area is unlinked only if this
// process created it and the frame memory only if no reader holds a shared flock on it; last, the
// semaphore is removed.
void teardown(sim_camera &cam) {
  if (cam.ctl) {
    __atomic_store_n(&cam.ctl->state, static_cast<uint32_t>(CAM_STATE_STOPPED), __ATOMIC_RELEASE);
    for (cam_stream &st : cam.ctl->streams)
      syscall(SYS_futex, &st.newest, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    munmap(cam.ctl, sizeof(cam_ctl));
  }
  if (cam.frames) munmap(cam.frames, cam.frames_size);
  if (cam.ctl_created) shm_unlink(cam_ctl_name(cam.instance).c_str());
  // Readers that still map the frame memory hold a shared flock on it: it
  // stays for a camera started next under this name, which they can follow.
  if (cam.frames_fd >= 0) {
    if (flock(cam.frames_fd, LOCK_EX | LOCK_NB) == 0) shm_unlink(cam_frames_name(cam.instance).c_str());
    close(cam.frames_fd);
  }
  if (cam.semid >= 0) semctl(cam.semid, 0, IPC_RMID);
}

// Refuses a name that a live camera holds; clears what a dead one left but
// its frame memory, which open_frames takes up.
bool claim_instance(const std::string &instance) {
  // cam_release_instance gives the pid of a live owner of the name, or 0 when the name is free.
  pid_t pid = cam_release_instance(instance, true);
  if (pid)
    fprintf(stderr, "camera-sim: instance %s is already running (pid %d)\n", instance.c_str(), pid);
  return pid == 0;
}

bool encode_all(const cam_options &o, sim_camera &cam) {
  // The video loop is rounded up to whole GOPs: 2 s at 30 fps with gop 25 gives ceil(60 / 25) * 25
  // = 75 frames; the audio rounds up to whole periods: 2 s at 8000 Hz with period 256 gives 63
  // frames.
  const int vframes = ((o.loop_seconds * o.fps + o.gop - 1) / o.gop) * o.gop;
  const int aframes = static_cast<int>((static_cast<long>(o.loop_seconds) * o.rate + o.period - 1) / o.period);
  std::string err;
  struct job {
    int stream;
    cam_video_kind kind;
    int w, h, bit_rate;
    int32_t codec;
  } jobs[] = {
      {CAM_STREAM_MJPEG, CAM_VIDEO_MJPEG, o.width, o.height, 0, ID_MJPEG},
      {CAM_STREAM_MAIN, o.main_h264 ? CAM_VIDEO_H264 : CAM_VIDEO_MPEG4, o.width, o.height,
       o.main_bit_rate, o.main_h264 ? ID_H264 : ID_MPEG4},
      {CAM_STREAM_CIF, o.cif_h264 ? CAM_VIDEO_H264 : CAM_VIDEO_MPEG4, o.cif_width, o.cif_height,
       o.cif_bit_rate, o.cif_h264 ? ID_H264_CIF : ID_MPEG4_CIF},
  };
  for (const job &j : jobs) {
    sim_stream &s = cam.streams[j.stream];
    cam_video_params p{j.kind, j.w, j.h, o.fps, o.gop, vframes, j.bit_rate};
    if (!cam_encode_video(p, s.loop, err)) {
      fprintf(stderr, "camera-sim: %s\n", err.c_str());
      return false;
    }
    s.codec = j.codec;
    s.width = static_cast<uint32_t>(j.w);
    s.height = static_cast<uint32_t>(j.h);
    s.interval_us = static_cast<uint32_t>(1000000 / o.fps);
    size_t total = 0;
    for (const cam_packet &pk : s.loop) total += pk.bytes.size();
    // quality is the configured bit rate or, for MJPEG (bit rate 0), the measured rate of the
    // loop: total bytes * 8 * fps / frames.
    s.quality = j.bit_rate ? static_cast<uint32_t>(j.bit_rate)
                           : static_cast<uint32_t>(total * 8 * static_cast<size_t>(o.fps) / s.loop.size());
  }
  sim_stream &a = cam.streams[CAM_STREAM_G711];
  if (!cam_encode_g711(o.rate, o.period, aframes, a.loop, err)) {
    fprintf(stderr, "camera-sim: %s\n", err.c_str());
    return false;
  }
  a.codec = ID_G711;
  a.width = a.height = 0;
  // u-law mono uses 8 bits per sample, so 8000 Hz gives 64000.
  a.quality = static_cast<uint32_t>(o.rate * 8);
  // The interval is one period of audio: 256 samples at 8000 Hz is 32000 µs.
  a.interval_us = static_cast<uint32_t>(static_cast<long>(o.period) * 1000000 / o.rate);
  for (sim_stream &s : cam.streams) {
    size_t biggest = 0;
    for (const cam_packet &pk : s.loop) biggest = pk.bytes.size() > biggest ? pk.bytes.size() : biggest;
    // Rounds up to a multiple of 64, so a largest packet of 1000 bytes gives 1024-byte slots, and
    // any packet of the loop fits its slot.
    s.slot_size = (biggest + 63) & ~static_cast<size_t>(63);
  }
  return true;
}

// The recorder reads the capture parameters from an ALSA-style file.
bool write_hw_params(const cam_options &o) {
  const std::string &path = o.hw_params;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    // Creates each ancestor directory in turn and ignores mkdir errors such as one that already
    // exists; "/tmp/opal-camera" gives mkdir("/tmp") and then mkdir("/tmp/opal-camera").
    for (size_t i = 1; i <= dir.size(); i++)
      if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  }
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) {
    fprintf(stderr, "camera-sim: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    return false;
  }
  fprintf(f,
          "access: RW_INTERLEAVED\nformat: MU_LAW\nsubformat: STD\nchannels: 1\n"
          "rate: %d (%d/1)\nperiod_size: %d\nbuffer_size: %d\n",
          o.rate, o.rate, o.period, 4 * o.period);
  bool ok = fclose(f) == 0;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    fprintf(stderr, "camera-sim: cannot write %s: %s\n", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
  }
  return ok;
}

// A new shared memory object of the size; its descriptor, or -1.
int create_shm_fd(const std::string &name, size_t size, mode_t mode) {
  // O_EXCL makes this fail when the name already exists, so an object left behind is never taken
  // over here.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // shm_open's mode is filtered by the umask; readers need what was asked for.
  fchmod(fd, mode);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void *map_rw(int fd, size_t size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void *create_shm(const std::string &name, size_t size, mode_t mode) {
  int fd = create_shm_fd(name, size, mode);
  if (fd < 0) return nullptr;
  // The mapping stays valid after the descriptor is closed.
  void *p = map_rw(fd, size);
  close(fd);
  return p;
}

// The frame memory: the one an earlier camera of this name left, when it is
// large enough, else a new one. Sets the area this camera writes (the offset
// of its first byte). False with a message when neither can be had.
bool open_frames(sim_camera &cam, size_t area, size_t &area_base) {
  // The object holds a header and two areas; the half written alternates with each generation, so
  // consecutive cameras sharing the object write to different halves.
  const std::string name = cam_frames_name(cam.instance);
  const size_t size = CAM_FRAMES_HEADER_SIZE + 2 * area;
  bool reused = false;
  int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd >= 0) {
    struct stat sb;
    // An existing object that is large enough is reused as it is; one that is too small is
    // replaced only when no reader holds a shared flock, which is when the non-blocking exclusive
    // lock succeeds.
    if (fstat(fd, &sb) == 0 && static_cast<size_t>(sb.st_size) >= size) {
      reused = true;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      fprintf(stderr,
              "camera-sim: the frame memory of instance %s is mapped by readers and too small for "
              "these options; end them or use --cleanup\n",
              cam.instance.c_str());
      close(fd);
      return false;
    } else {
      close(fd);
      fd = -1;
      shm_unlink(name.c_str());
    }
  }
  if (fd < 0) fd = create_shm_fd(name, size, 0640);
  if (fd < 0 || !(cam.frames = static_cast<uint8_t *>(map_rw(fd, size)))) {
    fprintf(stderr, "camera-sim: cannot create the frame memory: %s\n", strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  cam.frames_fd = fd;
  cam.frames_size = size;
  auto *head = reinterpret_cast<cam_frames_header *>(cam.frames);
  // The generation goes up only for a reused object with a valid header, otherwise it starts at 0
  // (first half); reused generation 4 becomes 5 and the area starts at header + area.
  uint32_t generation = reused && head->magic == CAM_MAGIC ? head->generation + 1 : 0;
  head->magic = CAM_MAGIC;
  head->generation = generation;
  area_base = CAM_FRAMES_HEADER_SIZE + (generation % 2) * area;
  return true;
}

bool create_ipc(const cam_options &o, sim_camera &cam) {
  // IPC_EXCL fails if the key already has a semaphore; the value is set to 1.
  cam.semid = semget(cam_sem_key(cam.instance), 1, IPC_CREAT | IPC_EXCL | 0660);
  if (cam.semid < 0 || semctl(cam.semid, 0, SETVAL, 1) != 0) {
    fprintf(stderr, "camera-sim: cannot create the frame semaphore: %s\n", strerror(errno));
    return false;
  }
  size_t total = 0;
  uint64_t base[CAM_STREAMS];
  // The stream areas are laid out one after another, base[i] being the sum of slot_size * slots of
  // the earlier streams, and are then shifted to the half chosen by open_frames.
  for (int i = 0; i < CAM_STREAMS; i++) {
    base[i] = total;
    total += cam.streams[i].slot_size * static_cast<size_t>(o.slots);
  }
  size_t area_base = 0;
  if (!open_frames(cam, total, area_base)) return false;
  for (uint64_t &b : base) b += area_base;
  cam.ctl = static_cast<cam_ctl *>(create_shm(cam_ctl_name(cam.instance), sizeof(cam_ctl), 0660));
  if (!cam.ctl) {
    fprintf(stderr, "camera-sim: cannot create the control area: %s\n", strerror(errno));
    return false;
  }
  cam.ctl_created = true;

  cam_ctl *ctl = cam.ctl;
  // The mutex lives in shared memory used by several processes; with the robust attribute, a lock
  // left by a dead owner is reported (EOWNERDEAD) instead of blocking forever.
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&ctl->mutex, &ma);
  pthread_mutexattr_destroy(&ma);
  ctl->version = CAM_VERSION;
  ctl->state = CAM_STATE_STARTING;
  ctl->pid = getpid();
  ctl->frames_size = cam.frames_size;
  ctl->semid = cam.semid;
  for (int i = 0; i < CAM_STREAMS; i++) {
    const sim_stream &s = cam.streams[i];
    cam_stream &st = ctl->streams[i];
    st.codec = s.codec;
    st.width = s.width;
    st.height = s.height;
    st.interval_us = s.interval_us;
    st.nslots = static_cast<uint32_t>(o.slots);
    st.slot_size = s.slot_size;
    st.base = base[i];
    // A newest serial of -1 and a slot serial of -1 both mean that no frame is there yet.
    st.newest = -1;
    st.next_serial = 0;
    for (int k = 0; k < CAM_MAX_SLOTS; k++) {
      st.slots[k].serial = -1;
      st.slots[k].offset = base[i] + static_cast<uint64_t>(k) * s.slot_size;
    }
  }
  // A stream of -1 marks every lock record as free.
  for (cam_reader &r : ctl->readers)
    for (cam_lock_rec &l : r.locks) l.stream = -1;
  beat(ctl);
  // magic is stored last with release ordering, so a reader that loads it with acquire ordering
  // and finds CAM_MAGIC also sees every field set above.
  __atomic_store_n(&ctl->magic, static_cast<uint32_t>(CAM_MAGIC), __ATOMIC_RELEASE);
  return true;
}

// Captures one frame: takes the next serial and, unless the frame is lost,
// writes it into the oldest slot that nobody holds.
void publish(sim_camera &cam, int sid, uint32_t timestamp) {
  cam_ctl *ctl = cam.ctl;
  cam_stream &st = ctl->streams[sid];
  const sim_stream &s = cam.streams[sid];
  // If the mutex cannot be taken, the frame is skipped without using a serial.
  if (cam_mutex_lock(ctl) != 0) return;
  const int32_t serial = st.next_serial++;
  int best = -1;
  if (st.drop > 0) {
    st.drop--;
  } else {
    for (uint32_t i = 0; i < st.nslots; i++) {
      const cam_slot &sl = st.slots[i];
      if (sl.lockcount != 0 || (sl.serial >= 0 && sl.serial == st.newest)) continue;
      if (sl.serial < 0) {
        best = static_cast<int>(i);
        break;
      }
      if (best < 0 || sl.serial < st.slots[best].serial) best = static_cast<int>(i);
    }
  }
  if (best < 0) {
    st.lost++;
    cam_mutex_unlock(ctl);
    return;
  }
  cam_slot &slot = st.slots[best];
  // The copy runs without the mutex so readers are not blocked; slot_size is at least the largest
  // packet, so the memcpy stays inside the slot.
  slot.serial = -1;  // nobody can lock it while it is written
  cam_mutex_unlock(ctl);

  // The serial modulo the loop length replays the loop: serial 65 of a 60-frame loop sends packet
  // 5.
  const cam_packet &pk = s.loop[static_cast<size_t>(serial) % s.loop.size()];
  memcpy(cam.frames + slot.offset, pk.bytes.data(), pk.bytes.size());

  if (cam_mutex_lock(ctl) != 0) return;
  slot.size = static_cast<uint32_t>(pk.bytes.size());
  slot.width = s.width;
  slot.height = s.height;
  slot.quality = s.quality;
  slot.flags = pk.key ? 1u : 0u;
  // frame_type is 1 for key frames and 2 for the rest.
  slot.frame_type = pk.key ? 1 : 2;
  slot.timestamp = timestamp;
  slot.serial = serial;
  st.published++;
  // newest is published with release ordering after the slot fields, then every futex waiter on it
  // is woken.
  __atomic_store_n(&st.newest, serial, __ATOMIC_RELEASE);
  cam_mutex_unlock(ctl);
  syscall(SYS_futex, &st.newest, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Lets cam_reclaim_dead_readers run under the control mutex; run_loop calls this about every 200
// ms.
void reclaim(cam_ctl *ctl) {
  if (cam_mutex_lock(ctl) != 0) return;
  cam_reclaim_dead_readers(ctl);
  cam_mutex_unlock(ctl);
}

// Frame n is due at t0 + n * 1000000 / fps, computed from n each time so rounding never piles up:
// at 30 fps frame 3 is due 100000 µs after t0. Audio block n is due at t0 + n * period * 1000000 /
// rate, every 32 ms for 256 samples at 8000 Hz.
void run_loop(const cam_options &o, sim_camera &cam) {
  cam_ctl *ctl = cam.ctl;
  const uint64_t t0 = cam_now_us();
  const uint32_t t0_ms = static_cast<uint32_t>(t0 / 1000);
  const uint64_t audio_num = static_cast<uint64_t>(o.period) * 1000000u;
  uint64_t vtick = 0, atick = 0, last_reclaim = t0;
  bool announced = false;
  __atomic_store_n(&ctl->state, static_cast<uint32_t>(CAM_STATE_READY), __ATOMIC_RELEASE);
  while (!cam_stop) {
    const uint64_t now = cam_now_us();
    beat(ctl);
    const bool paused = __atomic_load_n(&ctl->paused, __ATOMIC_ACQUIRE) != 0;
    // Frame n is due at t0 + n/fps and carries that time; a late wake-up
    // publishes every frame that is due, so no frame time is skipped.
    for (; t0 + vtick * 1000000u / static_cast<uint64_t>(o.fps) <= now; vtick++) {
      // While paused the ticks still advance, so frame times passed during a pause are skipped
      // rather than published later, and no serials are used.
      if (paused) continue;
      uint32_t ts = t0_ms + static_cast<uint32_t>(vtick * 1000u / static_cast<uint64_t>(o.fps));
      publish(cam, CAM_STREAM_MJPEG, ts);
      publish(cam, CAM_STREAM_MAIN, ts);
      publish(cam, CAM_STREAM_CIF, ts);
    }
    for (; t0 + atick * audio_num / static_cast<uint64_t>(o.rate) <= now; atick++) {
      if (paused) continue;
      uint32_t ts = t0_ms + static_cast<uint32_t>(atick * static_cast<uint64_t>(o.period) * 1000u /
                                                  static_cast<uint64_t>(o.rate));
      publish(cam, CAM_STREAM_G711, ts);
    }
    // Tick 0 of each stream is due at t0, so the first pass has already published one frame of
    // every stream before "ready" is written.
    if (!announced) {
      notify(o.ready_fd, "ready\n");
      if (o.ready_fd >= 0) close(o.ready_fd);
      announced = true;
    }
    // Dead readers are looked for at most once every 200 ms.
    if (now - last_reclaim >= 200000) {
      reclaim(ctl);
      last_reclaim = now;
    }
    uint64_t next_v = t0 + vtick * 1000000u / static_cast<uint64_t>(o.fps);
    uint64_t next_a = t0 + atick * audio_num / static_cast<uint64_t>(o.rate);
    // The sleep ends at the next video or audio frame time, or after at most 50 ms.
    uint64_t wake = now + 50000;  // heartbeat and control commands
    if (next_v < wake) wake = next_v;
    if (next_a < wake) wake = next_a;
    sleep_until_us(wake);
  }
}

}  // namespace

// Runs the steps in order: signal handlers, claim the name, encode the loops, write the capture
// parameters, create the shared areas, report "up", the start-up delay, the run loop, teardown. It
// returns 0 after a stop signal and 1 on failure.
int cam_run(const cam_options &o) {
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The ready descriptor is closed on exec, so programs started later do not inherit it.
  if (o.ready_fd >= 0) fcntl(o.ready_fd, F_SETFD, FD_CLOEXEC);

  sim_camera cam;
  cam.instance = o.instance;
  // Failures before create_ipc return at once, since none of the shared resources exist yet.
  if (!claim_instance(cam.instance)) return 1;
  if (!encode_all(o, cam) || !write_hw_params(o)) return 1;
  // A stop signal during encoding ends the program before any shared memory or semaphore is
  // created.
  if (cam_stop) return 0;
  int status = 0;
  // A failed create_ipc still goes through teardown, which removes whatever it had already
  // created.
  if (!create_ipc(o, cam)) {
    status = 1;
  } else {
    notify(o.ready_fd, "up\n");
    // Start-up delay: the control area answers, the camera is not ready.
    const uint64_t until = cam_now_us() + static_cast<uint64_t>(o.start_delay_ms) * 1000u;
    // During the delay the state stays STARTING, and the heartbeat is refreshed at least every 50
    // ms.
    for (uint64_t t = cam_now_us(); !cam_stop && t < until; t = cam_now_us()) {
      beat(cam.ctl);
      sleep_until_us(t + 50000 < until ? t + 50000 : until);
    }
    if (!cam_stop) run_loop(o, cam);
  }
  teardown(cam);
  return status;
}

// Stand-in camera interface library: frame access to a running camera-sim.
//
// The instance comes from OPAL_CAMERA (the default instance when unset). The
// control area is mapped writable for the lock records; the frame memory is
// mapped read-only by func_get_mem, before any fork that must read frames.
//
// A camera that goes away (stopped, crashed) is answered with "no camera"
// and let go, with this process's locks in it; a camera started later under
// the same name is taken up again, provided that it uses the frame memory
// mapped here (camera-sim keeps it for a restart while readers map it): a
// forked child that reads frames could not follow a new mapping. Readers hold
// a shared flock on the frame memory to tell camera-sim that they map it.
#include "opal_interface.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "cam_shm.h"

#define OPAL_API extern "C" __attribute__((visibility("default")))

namespace {

enum {
  RC_OK = 0,
  RC_NOT_READY = -1,
  RC_INVALID_PARAM = -100,
  RC_DATA_LOSS = -102,
  RC_NO_MEMORY = -103,
  RC_ERROR_OPERATION = -104,
  RC_INVALID_COMMAND = -200,
  RC_NO_CAMERA = -300,
};

struct cmd_entry {
  int command;
  int stream;
  int op;
};

constexpr cmd_entry cmd_table[] = {
    {13, CAM_STREAM_G711, CAM_OP_NEWEST},  {23, CAM_STREAM_G711, CAM_OP_SERIAL},
    {5, CAM_STREAM_G711, CAM_OP_UNLOCK},   {4, CAM_STREAM_G711, CAM_OP_LOCK},
    {11, CAM_STREAM_MJPEG, CAM_OP_NEWEST}, {14, CAM_STREAM_MJPEG, CAM_OP_SERIAL},
    {3, CAM_STREAM_MJPEG, CAM_OP_UNLOCK},  {1, CAM_STREAM_MJPEG, CAM_OP_LOCK},
    {12, CAM_STREAM_MAIN, CAM_OP_NEWEST},  {15, CAM_STREAM_MAIN, CAM_OP_SERIAL},
    {10, CAM_STREAM_MAIN, CAM_OP_UNLOCK},  {8, CAM_STREAM_MAIN, CAM_OP_LOCK},
    {21, CAM_STREAM_CIF, CAM_OP_NEWEST},   {22, CAM_STREAM_CIF, CAM_OP_SERIAL},
    {20, CAM_STREAM_CIF, CAM_OP_UNLOCK},   {18, CAM_STREAM_CIF, CAM_OP_LOCK},
};

// Longest pacing wait of the current-serial command. Callers hold the frame
// semaphore around the call, so a long wait would stall every other reader
// of the camera; a few milliseconds keep a polling caller cheap all the same.
constexpr long SERIAL_WAIT_MAX_US = 5000;
constexpr int SEM_TIMEOUT_S = 5;

struct lib_state {
  bool inited;
  char instance[65];
  cam_ctl *ctl;
  size_t ctl_size;
  const unsigned char *frames;
  size_t frames_size;
  int frames_fd = -1;  // holds the shared flock; -1 while nothing is mapped
  dev_t frames_dev;
  ino_t frames_ino;
  int32_t last_given[CAM_STREAMS];  // last serial the current-serial command gave this process
  bool alive;                       // the camera looked alive at alive_at
  uint64_t alive_at;                // cam_now_ms() of that look
};

lib_state lib;

void release_own_locks(void);

// Lets the camera go: its control area and the locks this process holds in
// it. The frame memory stays mapped.
void lib_drop_camera(void) {
  release_own_locks();
  if (lib.ctl) munmap(lib.ctl, lib.ctl_size);
  lib.ctl = nullptr;
  for (int32_t &s : lib.last_given) s = -1;
  lib.alive = false;
}

void lib_detach(void) {
  lib_drop_camera();
  if (lib.frames) munmap(const_cast<unsigned char *>(lib.frames), lib.frames_size);
  if (lib.frames_fd >= 0) close(lib.frames_fd);
  lib.frames = nullptr;
  lib.frames_fd = -1;
}

// An attached camera counts as gone once it has stopped or its process has
// died; a camera that merely stalls (stopped by a debugger, starved of CPU)
// is given much longer than the start-up test gives a camera's heartbeat.
bool camera_running(const cam_ctl *ctl) {
  constexpr uint64_t STALLED_GONE_MS = 30000;
  if (ctl->magic != CAM_MAGIC || ctl->version != CAM_VERSION) return false;
  if (__atomic_load_n(&ctl->state, __ATOMIC_ACQUIRE) == CAM_STATE_STOPPED) return false;
  if (!cam_pid_alive(ctl->pid)) return false;
  uint64_t beat = __atomic_load_n(&ctl->heartbeat_ms, __ATOMIC_ACQUIRE);
  return cam_now_ms() - beat < STALLED_GONE_MS;
}

// A reader polls many times a frame; probing the camera's process on every
// call would cost system calls each time. A look stays good for 100 ms.
bool lib_alive(void) {
  constexpr uint64_t ALIVE_RECHECK_MS = 100;
  const uint64_t now = cam_now_ms();
  if (lib.alive && now - lib.alive_at < ALIVE_RECHECK_MS &&
      __atomic_load_n(&lib.ctl->state, __ATOMIC_ACQUIRE) != CAM_STATE_STOPPED)
    return true;
  lib.alive = camera_running(lib.ctl);
  lib.alive_at = now;
  return lib.alive;
}

int lib_attach(void) {
  if (!lib.inited) return -1;
  if (lib.ctl) return 0;
  int fd = shm_open(cam_ctl_name(lib.instance).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || static_cast<size_t>(sb.st_size) < sizeof(cam_ctl)) {
    close(fd);
    return -1;
  }
  void *p = mmap(nullptr, sizeof(cam_ctl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return -1;
  cam_ctl *ctl = static_cast<cam_ctl *>(p);
  // The camera sets the magic last, once the area is complete.
  if (__atomic_load_n(&ctl->magic, __ATOMIC_ACQUIRE) != CAM_MAGIC || ctl->version != CAM_VERSION) {
    munmap(p, sizeof(cam_ctl));
    return -1;
  }
  lib.ctl = ctl;
  lib.ctl_size = sizeof(cam_ctl);
  return 0;
}

// The frame memory object the camera of this name uses now is the one mapped
// here, and the camera's frames lie inside the mapping.
bool frames_followable(void) {
  if (!lib.frames) return true;
  int fd = shm_open(cam_frames_name(lib.instance).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat sb;
  bool same = fstat(fd, &sb) == 0 && sb.st_dev == lib.frames_dev && sb.st_ino == lib.frames_ino;
  close(fd);
  return same && lib.ctl->frames_size <= lib.frames_size;
}

// RC_OK with a running camera attached; RC_NO_CAMERA while there is none
// (the first answer after a camera has gone is always this one, so that
// callers learn that its serials and locks are no more); RC_ERROR_OPERATION
// for a camera whose frames this process cannot read.
int lib_camera(void) {
  if (lib.ctl) {
    if (lib_alive()) return RC_OK;
    lib_drop_camera();
    return RC_NO_CAMERA;
  }
  if (lib_attach() != 0) return RC_NO_CAMERA;
  int rc = RC_OK;
  if (__atomic_load_n(&lib.ctl->state, __ATOMIC_ACQUIRE) != CAM_STATE_READY || !cam_alive(lib.ctl))
    rc = RC_NO_CAMERA;
  else if (!frames_followable())
    rc = RC_ERROR_OPERATION;
  if (rc != RC_OK) {
    munmap(lib.ctl, lib.ctl_size);
    lib.ctl = nullptr;
    return rc;
  }
  lib.alive = true;
  lib.alive_at = cam_now_ms();
  return RC_OK;
}

const cmd_entry *find_cmd(int command) {
  for (const cmd_entry &e : cmd_table)
    if (e.command == command) return &e;
  return nullptr;
}

// Descriptor of a slot; the bytes only for a locked frame.
void fill_av(AV_DATA *av, const cam_slot &s, const unsigned char *data) {
  memset(av, 0, sizeof *av);
  av->serial = s.serial;
  av->size = s.size;
  av->width = s.width;
  av->height = s.height;
  av->quality = s.quality;
  av->flags = s.flags;
  av->frame_type = s.frame_type;
  av->timestamp = s.timestamp;
  av->data = const_cast<unsigned char *>(data);
}

// The newest frame's descriptor, or serial -1 while there is none. Mutex held.
void fill_newest(AV_DATA *av, const cam_stream &st) {
  int slot = cam_find_slot(&st, st.newest);
  if (slot < 0) {
    memset(av, 0, sizeof *av);
    av->serial = st.newest < 0 ? -1 : st.newest;
    return;
  }
  fill_av(av, st.slots[slot], nullptr);
}

cam_reader *find_reader(cam_ctl *ctl, pid_t pid, bool create) {
  for (cam_reader &r : ctl->readers)
    if (r.pid == pid) return &r;
  if (!create) return nullptr;
  for (int pass = 0; pass < 2; pass++) {
    for (cam_reader &r : ctl->readers) {
      if (r.pid != 0) continue;
      r.pid = pid;
      r.nlocks = 0;
      for (cam_lock_rec &l : r.locks) l.stream = -1;
      return &r;
    }
    cam_reclaim_dead_readers(ctl);
  }
  return nullptr;
}

int op_newest(cam_stream &st, AV_DATA *av) {
  if (cam_mutex_lock(lib.ctl) != 0) return RC_ERROR_OPERATION;
  fill_newest(av, st);
  cam_mutex_unlock(lib.ctl);
  return RC_OK;
}

long futex_wait(int32_t *word, int32_t expected, long timeout_us) {
  timespec ts{timeout_us / 1000000, (timeout_us % 1000000) * 1000};
  return syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

// Waits a little for a serial newer than the one it last gave this process,
// so that callers may loop on it without sleeping.
int op_serial(int stream, cam_stream &st, AV_DATA *av) {
  long wait_us = st.interval_us;
  if (wait_us > SERIAL_WAIT_MAX_US) wait_us = SERIAL_WAIT_MAX_US;
  const uint64_t deadline = cam_now_us() + static_cast<uint64_t>(wait_us);
  for (;;) {
    int32_t newest = __atomic_load_n(&st.newest, __ATOMIC_ACQUIRE);
    if (newest >= 0 && newest > lib.last_given[stream]) {
      if (cam_mutex_lock(lib.ctl) != 0) return RC_ERROR_OPERATION;
      fill_newest(av, st);
      cam_mutex_unlock(lib.ctl);
      lib.last_given[stream] = av->serial;
      return RC_OK;
    }
    if (!lib_alive()) return RC_NO_CAMERA;  // the next call lets it go
    const uint64_t now = cam_now_us();
    if (now >= deadline) return RC_NOT_READY;
    long left = static_cast<long>(deadline - now);
    futex_wait(&st.newest, newest, left);
  }
}

int unlocked_slots(const cam_stream &st) {
  int n = 0;
  for (uint32_t i = 0; i < st.nslots; i++)
    if (st.slots[i].lockcount == 0) n++;
  return n;
}

int op_lock(int stream, cam_stream &st, int serial, AV_DATA *av) {
  if (serial < 0) return RC_INVALID_PARAM;
  if (!lib.frames) return RC_ERROR_OPERATION;  // func_get_mem was not called
  cam_ctl *ctl = lib.ctl;
  if (cam_mutex_lock(ctl) != 0) return RC_ERROR_OPERATION;
  int rc = RC_OK;
  int slot = -1;
  cam_reader *r = nullptr;
  if (st.inject_locks > 0) {
    st.inject_locks--;
    rc = st.inject_code;
  } else if (serial > st.newest) {
    rc = RC_NOT_READY;
  } else if ((slot = cam_find_slot(&st, serial)) < 0) {
    rc = RC_DATA_LOSS;
  } else if (unlocked_slots(st) < 3) {
    // The camera must always find a free slot that is not the newest frame.
    rc = RC_NO_MEMORY;
  } else if (!(r = find_reader(ctl, getpid(), true)) || r->nlocks >= CAM_MAX_LOCKS) {
    rc = RC_NO_MEMORY;
  } else {
    for (cam_lock_rec &l : r->locks) {
      if (l.stream >= 0) continue;
      l.stream = stream;
      l.serial = serial;
      l.slot = slot;
      break;
    }
    r->nlocks++;
    st.slots[slot].lockcount++;
    fill_av(av, st.slots[slot], lib.frames + st.slots[slot].offset);
  }
  cam_mutex_unlock(ctl);
  return rc;
}

int op_unlock(int stream, cam_stream &st, int serial, AV_DATA *av) {
  cam_ctl *ctl = lib.ctl;
  if (cam_mutex_lock(ctl) != 0) return RC_ERROR_OPERATION;
  int rc = RC_INVALID_PARAM;  // this process holds no such lock
  cam_reader *r = find_reader(ctl, getpid(), false);
  if (r) {
    for (cam_lock_rec &l : r->locks) {
      if (l.stream != stream || l.serial != serial) continue;
      cam_slot &s = st.slots[l.slot];
      if (s.lockcount > 0) s.lockcount--;
      fill_av(av, s, nullptr);
      l.stream = -1;
      if (--r->nlocks == 0) r->pid = 0;
      rc = RC_OK;
      break;
    }
  }
  cam_mutex_unlock(ctl);
  return rc;
}

void release_own_locks(void) {
  cam_ctl *ctl = lib.ctl;
  if (!ctl || cam_mutex_lock(ctl) != 0) return;
  if (cam_reader *r = find_reader(ctl, getpid(), false)) {
    for (cam_lock_rec &l : r->locks) {
      if (l.stream < 0) continue;
      cam_slot &s = ctl->streams[l.stream].slots[l.slot];
      if (s.lockcount > 0) s.lockcount--;
      l.stream = -1;
    }
    r->nlocks = 0;
    r->pid = 0;
  }
  cam_mutex_unlock(ctl);
}

}  // namespace

OPAL_API int VexorDrvInit(int mode) {
  (void)mode;
  const char *name = getenv("OPAL_CAMERA");
  if (!name || !*name) name = "default";
  if (!cam_instance_valid(name)) {
    errno = EINVAL;
    return -1;
  }
  // A second start (tests do this) begins afresh.
  if (lib.inited) lib_detach();
  strcpy(lib.instance, name);
  for (int32_t &s : lib.last_given) s = -1;
  lib.inited = true;
  return 0;
}

OPAL_API int VexorInterfaceExit(void) {
  if (!lib.inited) return 0;
  lib_detach();
  lib.inited = false;
  return 0;
}

OPAL_API int VexorPollingMsg(void) {
  // A control area left by a dead camera is let go, so that a camera started
  // later under the same name is found.
  if (lib.ctl && !cam_alive(lib.ctl)) lib_drop_camera();
  if (lib_attach() != 0) return -1;
  if (!cam_alive(lib.ctl)) return -1;
  return lib.ctl->state == CAM_STATE_READY ? 0 : -1;
}

OPAL_API int func_get_mem(void *arg) {
  (void)arg;
  if (lib_attach() != 0) return -1;
  if (lib.frames) return 0;
  int fd = shm_open(cam_frames_name(lib.instance).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || lib.ctl->frames_size == 0 ||
      static_cast<size_t>(sb.st_size) < lib.ctl->frames_size) {
    close(fd);
    errno = ENODEV;
    return -1;
  }
  // The whole object: a camera restarted on it may use more of it.
  size_t size = static_cast<size_t>(sb.st_size);
  void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  // Shared with every process that maps it, children included; camera-sim
  // takes it alone only for a moment, to see whether anyone maps it.
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  lib.frames = static_cast<const unsigned char *>(p);
  lib.frames_size = size;
  lib.frames_fd = fd;
  lib.frames_dev = sb.st_dev;
  lib.frames_ino = sb.st_ino;
  return 0;
}

OPAL_API int avsem_init(void) {
  if (!lib.inited) {
    errno = EINVAL;
    return -1;
  }
  return semget(cam_sem_key(lib.instance), 1, 0);
}

OPAL_API int avsem_lock(int id) {
  sembuf op{0, -1, SEM_UNDO};
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += SEM_TIMEOUT_S;
  for (;;) {
    timespec now, left;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left.tv_sec = until.tv_sec - now.tv_sec;
    left.tv_nsec = until.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
      left.tv_sec--;
      left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) {
      errno = EAGAIN;
      return -1;
    }
    if (semtimedop(id, &op, 1, &left) == 0) return 0;
    // A signal (the caller's stop signal) must not turn into a failure.
    if (errno != EINTR) return -1;
  }
}

OPAL_API int avsem_unlock(int id) {
  sembuf op{0, 1, SEM_UNDO};
  while (semop(id, &op, 1) != 0)
    if (errno != EINTR) return -1;
  return 0;
}

OPAL_API int GetAVData(int command, int serial, AV_DATA *av) {
  const cmd_entry *e = find_cmd(command);
  if (!e) return RC_INVALID_COMMAND;
  if (!av) return RC_INVALID_PARAM;
  if (!lib.inited) return RC_ERROR_OPERATION;
  if (int rc = lib_camera(); rc != RC_OK) return rc;
  cam_stream &st = lib.ctl->streams[e->stream];
  switch (e->op) {
    case CAM_OP_NEWEST:
      return op_newest(st, av);
    case CAM_OP_SERIAL:
      return op_serial(e->stream, st, av);
    case CAM_OP_LOCK:
      return op_lock(e->stream, st, serial, av);
    default:
      return op_unlock(e->stream, st, serial, av);
  }
}

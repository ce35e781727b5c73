// Helpers shared by camera-sim and the camera interface library.
#include "cam_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Indexed by cam_stream_id, so the order must stay g711, mjpeg, main, cif to match ids 0 to 3.
const char *const cam_stream_names[CAM_STREAMS] = {"g711", "mjpeg", "main", "cif"};

bool cam_instance_valid(const char *name) {
  size_t n = strlen(name);
  // The limit of 64 leaves room for the terminator in the 65-byte instance buffer that
  // VexorDrvInit fills with strcpy.
  if (n == 0 || n > 64) return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  // A name made only of allowed characters is still refused if it starts with a dot, so "." and
  // ".x" fail while "a.b" passes.
  return name[0] != '.';
}

std::string cam_ctl_name(const std::string &instance) { return "/opal-camera." + instance + ".ctl"; }

std::string cam_frames_name(const std::string &instance) {
  return "/opal-camera." + instance + ".frames";
}

key_t cam_sem_key(const std::string &instance) {
  // FNV-1a over a fixed prefix and the name; 0 (IPC_PRIVATE) is avoided.
  uint32_t h = 2166136261u;
  for (char c : "opal-camera:" + instance) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  if (h == 0) h = 1;
  return static_cast<key_t>(h);
}

uint64_t cam_now_us(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 5 s and 2,500,999 ns give 5,000,000 + 2,500 = 5,002,500 us; the sub-microsecond part
  // is truncated.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t cam_now_ms(void) { return cam_now_us() / 1000u; }

int cam_mutex_lock(cam_ctl *ctl) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  // Builds an absolute monotonic deadline; with 1500 ms and tv_nsec at 0.7e9, tv_nsec reaches
  // 1.2e9 and the carry below turns it into one more second and 0.2e9.
  until.tv_sec += CAM_MUTEX_TIMEOUT_MS / 1000;
  until.tv_nsec += (CAM_MUTEX_TIMEOUT_MS % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  // The deadline is on CLOCK_MONOTONIC, so changes to the wall clock neither shorten nor extend
  // the wait.
  int rc = pthread_mutex_clocklock(&ctl->mutex, CLOCK_MONOTONIC, &until);
  // The caller now holds the mutex; without pthread_mutex_consistent the next unlock would leave
  // it permanently unusable.
  if (rc == EOWNERDEAD) {
    // The owner died inside a short critical section that only updates
    // counters and records; the tables stay usable.
    pthread_mutex_consistent(&ctl->mutex);
    return 0;
  }
  // Timeouts and every other error, including an unrecoverable mutex, collapse to -1.
  return rc == 0 ? 0 : -1;
}

void cam_mutex_unlock(cam_ctl *ctl) { pthread_mutex_unlock(&ctl->mutex); }

bool cam_alive(const cam_ctl *ctl) {
  if (ctl->magic != CAM_MAGIC || ctl->version != CAM_VERSION) return false;
  if (ctl->state == CAM_STATE_STOPPED) return false;
  // Only ESRCH means gone; EPERM (process exists under another user) counts as alive.
  if (kill(ctl->pid, 0) != 0 && errno == ESRCH) return false;
  uint64_t beat = __atomic_load_n(&ctl->heartbeat_ms, __ATOMIC_ACQUIRE);
  return cam_now_ms() - beat < CAM_HEARTBEAT_STALE_MS;
}

bool cam_pid_alive(pid_t pid) {
  // kill with 0 or a negative pid would address process groups, so these are refused first.
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "r");
  // kill already found the process, so an unreadable /proc entry counts as alive.
  if (!f) return true;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // State follows the command name in parentheses, which may hold spaces.
  const char *p = strrchr(buf, ')');
  // With no ')' in the text the process counts as alive; only state 'Z' marks it dead.
  return !(p && p[1] == ' ' && p[2] == 'Z');
}

// Returns early with a live pid and leaves every object; otherwise unlinks by name even when the
// control area could not be opened, so stray frames or semaphores are still removed.
pid_t cam_release_instance(const std::string &instance, bool keep_frames) {
  pid_t running = 0;
  int fd = shm_open(cam_ctl_name(instance).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    struct stat sb;
    // A control object too small to hold cam_ctl is treated like a dead camera's and unlinked.
    if (fstat(fd, &sb) == 0 && static_cast<size_t>(sb.st_size) >= sizeof(cam_ctl)) {
      void *p = mmap(nullptr, sizeof(cam_ctl), PROT_READ, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) {
        const cam_ctl *ctl = static_cast<const cam_ctl *>(p);
        if (__atomic_load_n(&ctl->magic, __ATOMIC_ACQUIRE) == CAM_MAGIC &&
            ctl->state != CAM_STATE_STOPPED && cam_pid_alive(ctl->pid))
          running = ctl->pid;
        munmap(p, sizeof(cam_ctl));
      }
    }
    close(fd);
    if (running) return running;
  }
  shm_unlink(cam_ctl_name(instance).c_str());
  if (!keep_frames) shm_unlink(cam_frames_name(instance).c_str());
  // Flags 0 only look up an existing set, so a missing semaphore is skipped.
  int sem = semget(cam_sem_key(instance), 1, 0);
  if (sem >= 0) semctl(sem, 0, IPC_RMID);
  return 0;
}

int cam_find_slot(const cam_stream *st, int32_t serial) {
  // Empty slots hold serial -1, so a negative serial would match one; it is rejected first.
  if (serial < 0) return -1;
  for (uint32_t i = 0; i < st->nslots; i++)
    if (st->slots[i].serial == serial) return static_cast<int>(i);
  return -1;
}

void cam_reclaim_dead_readers(cam_ctl *ctl) {
  for (cam_reader &r : ctl->readers) {
    if (r.pid == 0 || cam_pid_alive(r.pid)) continue;
    for (cam_lock_rec &l : r.locks) {
      if (l.stream < 0 || l.stream >= CAM_STREAMS) continue;
      cam_stream &st = ctl->streams[l.stream];
      // The slot index is bounds-checked and the count kept from wrapping below zero.
      if (l.slot >= 0 && static_cast<uint32_t>(l.slot) < st.nslots && st.slots[l.slot].lockcount > 0)
        st.slots[l.slot].lockcount--;
      l.stream = -1;
    }
    r.nlocks = 0;
    // Freeing the record makes it reusable by find_reader's second pass.
    r.pid = 0;
  }
}

int cam_stream_from_name(const char *name) {
  static const struct {
    const char *name;
    int stream;
  } names[] = {
      {"g711", CAM_STREAM_G711},      {"mjpeg", CAM_STREAM_MJPEG},   {"jpeg", CAM_STREAM_MJPEG},
      {"main", CAM_STREAM_MAIN},      {"mpeg4", CAM_STREAM_MAIN},    {"h264", CAM_STREAM_MAIN},
      {"cif", CAM_STREAM_CIF},        {"mpeg4_cif", CAM_STREAM_CIF}, {"h264_cif", CAM_STREAM_CIF},
  };
  // Comparison ignores case, so "H264" and "h264" both give CAM_STREAM_MAIN.
  for (const auto &n : names)
    if (strcasecmp(n.name, name) == 0) return n.stream;
  return -1;
}

// A camera that goes away and one started again under its name, as the
// camera interface library sees them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "camera_lib.h"
#include "test_files.h"

using namespace camera_test;
using std::chrono::steady_clock;

namespace {

bool shm_exists(const std::string &name) { return access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

// Calls the newest-frame command until it answers rc (bounded); the last answer.
int wait_answer(const stream_cmds &s, int rc, AV_DATA *av) {
  auto deadline = steady_clock::now() + std::chrono::seconds(10);
  int got;
  while ((got = GetAVData(s.newest, -1, av)) != rc && steady_clock::now() < deadline) usleep(10000);
  return got;
}

bool is_jpeg(const unsigned char *p, size_t n) {
  return n > 4 && p[0] == 0xFF && p[1] == 0xD8 && p[n - 2] == 0xFF && p[n - 1] == 0xD9;
}

// A child forked before the restart reads the new camera's frames through
// the mapping it inherited: the parent sends it a descriptor and the bytes
// it read, the child compares.
class reader_child {
 public:
  reader_child() {
    if (pipe(to_) != 0 || pipe(from_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      AV_DATA av;
      std::vector<unsigned char> want;
      bool same = read_all(to_[0], &av, sizeof av);
      if (same) {
        want.resize(av.size);
        same = read_all(to_[0], want.data(), want.size()) && std::memcmp(av.data, want.data(), want.size()) == 0;
      }
      char c = same ? 'y' : 'n';
      (void)!write(from_[1], &c, 1);
      _exit(0);
    }
  }
  ~reader_child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True when the child read the same bytes at av.data.
  bool reads_same(const AV_DATA &av, const std::vector<unsigned char> &bytes) {
    if (pid_ <= 0 || write(to_[1], &av, sizeof av) != sizeof av ||
        write(to_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      return false;
    char c = 0;
    return read(from_[0], &c, 1) == 1 && c == 'y';
  }

 private:
  static bool read_all(int fd, void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int to_[2] = {-1, -1}, from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class CameraRestart : public ::testing::TestWithParam<int> {};

// "No camera" while it is away, then the new camera's frames, readable in a
// child forked before; the frame held from the old camera stays intact.
TEST_P(CameraRestart, NewCameraUnderTheNameIsFollowed) {
  const std::vector<std::string> options{"--fps", "60", "--slots", "8", "--loop-seconds", "1"};
  camera_sim first(options);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string name = first.instance();
  lib_session lib(first);
  ASSERT_TRUE(lib.ok());
  AV_DATA held{};
  const int old_serial = newest(MJPEG).serial;
  ASSERT_EQ(GetAVData(MJPEG.lock, old_serial, &held), 0);
  const std::vector<unsigned char> held_copy(held.data, held.data + held.size);
  reader_child child;

  first.stop(GetParam(), false);
  AV_DATA av{};
  EXPECT_EQ(wait_answer(MJPEG, -300, &av), -300);
  EXPECT_EQ(GetAVData(MAIN.lock, 0, &av), -300);
  EXPECT_TRUE(shm_exists("opal-camera." + name + ".frames")) << "kept while a reader maps it";

  camera_sim second(options, true, name);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_EQ(wait_answer(MJPEG, 0, &av), 0);
  // Several times round its slots.
  ASSERT_TRUE(wait_serial(MJPEG, newest(MJPEG).serial + 30));
  int serial = newest(MJPEG).serial;
  ASSERT_EQ(GetAVData(MJPEG.lock, serial, &av), 0);
  EXPECT_EQ(av.serial, serial);
  ASSERT_TRUE(is_jpeg(av.data, av.size));
  EXPECT_TRUE(child.reads_same(av, std::vector<unsigned char>(av.data, av.data + av.size)));
  EXPECT_EQ(std::memcmp(held.data, held_copy.data(), held_copy.size()), 0)
      << "the new camera wrote over a frame held from the old one";
  EXPECT_EQ(second.locks_held(getpid(), "mjpeg"), 1) << "the old camera's lock is not carried over";
  AV_DATA scratch{};
  EXPECT_EQ(GetAVData(MJPEG.unlock, serial, &scratch), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, CameraRestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto &info) { return info.param == SIGTERM ? "stopped" : "killed"; });

// A reader cannot follow a camera onto other frame memory: camera-sim does
// not start on memory that readers map and that is too small, and the
// library does not take up a camera whose memory it has not mapped.
TEST(CameraRestartRefused, FrameMemoryTheReadersCannotFollow) {
  camera_sim first({"--slots", "8", "--loop-seconds", "1"});
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string name = first.instance();
  lib_session lib(first);
  ASSERT_TRUE(lib.ok());
  first.stop(SIGTERM, false);
  const std::vector<std::string> larger{"--slots", "64", "--loop-seconds", "1"};
  std::vector<std::string> args{"--instance", name};
  args.insert(args.end(), larger.begin(), larger.end());
  EXPECT_EQ(camera_sim_command(args, nullptr, std::chrono::milliseconds(30000)), 1);

  ASSERT_EQ(camera_sim_command({"--instance", name, "--cleanup"}), 0);
  camera_sim second(larger, true, name);
  ASSERT_TRUE(second.ok()) << second.error();
  AV_DATA av{};
  EXPECT_EQ(wait_answer(MJPEG, -104, &av), -104);
}

}  // namespace

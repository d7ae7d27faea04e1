/*
 * Starts helper programs as child processes for tests, talks to them through pipes and ends them
 * again. The constructor resolves the program, wraps it in the watchdog shell if asked, and spawns
 * it as leader of its own process group, keeping the write end of its stdin. exit_status() merely
 * peeks at the child, so wait() can poll it repeatedly, while stop() does the reaping and clears
 * pid_. run_command and start_on_free_ports build on this: one waits for the process to end, the
 * other for its ports to accept.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/ports.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tessark::testing {
namespace {

// The peer runs in the background so the shell can notice both ends: our pipe closing (cat
// returns) and the peer ending by itself (wait returns, which exit_status() then reports).
// Background jobs of a non-interactive shell read /dev/null, hence the pipe is kept on fd 3.
constexpr const char* kWatchdog =
    "exec 3<&0\n"
    "\"$@\" </dev/null 3<&- & peer=$!\n"
    "(cat <&3 >/dev/null; kill -TERM $peer 2>/dev/null) &\n"
    "exec 3<&-\n"
    "wait $peer\n";

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable(name) ? name : std::string();
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Appended last, so a match on PATH wins over the sbin directories.
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    // The last entry has no colon after it: end becomes dirs.size(), at then becomes one more, and
    // the loop stops.
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && is_executable(dir + "/" + name)) return dir + "/" + name;
    at = end + 1;
  }
  return {};
}

PeerProcess::PeerProcess(PeerSpec spec) : spec_(std::move(spec)) {
  if (spec_.argv.empty()) throw std::runtime_error("PeerProcess: empty command");
  std::string program = find_program(spec_.argv[0]);
  if (program.empty()) throw std::runtime_error("PeerProcess: program not found: " + spec_.argv[0]);

  std::vector<std::string> args;
  if (spec_.watchdog) {
    // After -c and the script, "sh" becomes $0; the program and its arguments become "$@", so they
    // need no shell quoting.
    args = {"/bin/sh", "-c", kWatchdog, "sh", program};
    args.insert(args.end(), spec_.argv.begin() + 1, spec_.argv.end());
    program = "/bin/sh";
  } else {
    args = spec_.argv;
    args[0] = program;
  }
  // These pointers refer into the strings of args, so args must not change or go away before
  // posix_spawn returns.
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int in[2], out[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end of its own stdin; with a copy of
  // that open it would never see end of file when stop() closes ours. The dup2 copies made below
  // do survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  if (spec_.log.empty() && ::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  std::string log = spec_.log.string();
  if (spec_.log.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    // Appending keeps what earlier runs wrote to the same log, such as the previous attempts of
    // start_on_free_ports. stderr is then duplicated from the opened stdout, so this action must
    // come before the next one.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid, which is what lets stop() signal
  // everything through -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so a test process that ignores SIGPIPE or SIGTERM
  // would otherwise pass that on, and the watchdog's SIGTERM might do nothing.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  // While our copy of the write end stays open, read_line would get no end of file after the peer
  // ends.
  if (out[1] >= 0) ::close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  if (rc != 0) {
    // The destructor does not run when a constructor throws, so the descriptors are closed by hand
    // here.
    pid_ = -1;
    ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
}

PeerProcess::~PeerProcess() { stop(); }

std::string PeerProcess::read_line(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) throw std::runtime_error("PeerProcess: stdout is not a pipe");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text is searched before the clock is checked, so a line that has already arrived is
    // returned even with a time-out of zero. After reading "a\nb", this returns "a" and keeps "b"
    // for the next call.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("PeerProcess: no line from " + spec_.argv[0] + " in time");
    pollfd p{stdout_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the deadline check above then throws.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(stdout_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("PeerProcess: " + spec_.argv[0] + " ended before writing a line");
    pending_.append(buf, static_cast<size_t>(got));
  }
}

std::optional<int> PeerProcess::exit_status() {
  // After stop() there is no child left to ask, so the saved status is the answer.
  if (status_ || pid_ < 0) return status_;
  siginfo_t info{};
  // WNOWAIT keeps the process group id ours until stop() has killed what is left in it.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  // An exit code of 3 gives 3, and death by SIGTERM gives -15. Under the watchdog the child is the
  // shell, which reports a peer killed by SIGTERM as 143 (128 + 15).
  return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

std::optional<int> PeerProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a zero time-out still looks once.
    if (auto s = exit_status()) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PeerProcess::stop() {
  if (pid_ < 0) return;
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Even if the child has ended, it is not reaped yet, so its pid cannot be reused and the group
  // kill below reaches just its leftovers.
  auto ended = wait(std::chrono::seconds(5));
  ::kill(-pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // The status seen before the kill is preferred; raw matters when the five seconds ran out.
  status_ = ended ? *ended : (WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw));
  pid_ = -1;
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

std::string PeerProcess::log_tail(size_t max_bytes) const {
  if (spec_.log.empty()) return {};
  std::string text = read_file(spec_.log);
  return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}

int run_command(const std::vector<std::string>& argv, const std::filesystem::path& log,
                std::chrono::milliseconds timeout) {
  // Declared before process, so the directory outlives the child that may be writing to it.
  TempDir scratch("tessark-cmd");
  // No watchdog here, so the status is the command's own and not one passed through a shell.
  PeerProcess process({argv, log.empty() ? scratch / "output.log" : log, false});
  auto status = process.wait(timeout);
  process.stop();
  // A command that overran its time counts as killed (-9), however it ended during stop().
  return status ? *status : -SIGKILL;
}

std::unique_ptr<PeerProcess> start_on_free_ports(const std::string& name, size_t port_count,
                                                 const std::function<PeerSpec(const std::vector<uint16_t>&)>& launch,
                                                 const std::filesystem::path& failure_log, std::vector<uint16_t>& ports,
                                                 std::chrono::milliseconds wait) {
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ports.clear();
    while (ports.size() < port_count) {
      const uint16_t p = free_port();
      // free_port releases each port at once, so the kernel may hand out the same one twice.
      if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    auto process = std::make_unique<PeerProcess>(launch(ports));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // A peer that has already ended, for example because its port was taken, moves on to the next
    // attempt without using up the wait.
    while (!process->exit_status() && std::chrono::steady_clock::now() < deadline) {
      if (std::all_of(ports.begin(), ports.end(), [](uint16_t p) { return port_accepts(p); })) return process;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read while process still exists; leaving this iteration then stops the peer before new ports
    // are picked.
    failure = read_file(failure_log) + process->log_tail();
  }
  throw std::runtime_error(name + " did not start: " + failure);
}

}  // namespace tessark::testing

#include "tests/support/Spawn.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace TestSupport {

namespace {

// The one thread that forks every child: a child's parent-death signal comes when the thread
// that forked it ends, so that thread must last as long as the process. Never destroyed.
class Forker {
 public:
  static Forker& instance() {
    static Forker* const forker = new Forker;
    return *forker;
  }

  // Forks on the forker's thread and returns the child's pid (-1 with errno when fork failed);
  // in the child, `child` runs on that thread and never returns.
  pid_t fork(const std::function<void()>& child) {
    Request request{&child};
    std::unique_lock lock(m_lock);
    m_requests.push_back(&request);
    m_wake.notify_all();
    m_wake.wait(lock, [&] { return request.done; });
    errno = request.error;
    return request.pid;
  }

 private:
  struct Request {
    const std::function<void()>* child;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  Forker() { std::thread([this] { run(); }).detach(); }

  [[noreturn]] void run() {
    std::unique_lock lock(m_lock);
    for (;;) {
      m_wake.wait(lock, [this] { return !m_requests.empty(); });
      Request* request = m_requests.front();
      m_requests.pop_front();
      lock.unlock();
      request->pid = ::fork();
      if (request->pid == 0) (*request->child)();
      request->error = errno;
      lock.lock();
      request->done = true;
      m_wake.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;  // a request came, or one was done
  std::deque<Request*> m_requests;
};

// A step of the child's set-up; a failed one is reported to the parent with errno.
enum Step : int { DeathSignal, ProcessGroup, Streams, WorkingDir, Exec };

const char* stepName(int step) {
  switch (step) {
    case DeathSignal:
      return "parent-death signal";
    case ProcessGroup:
      return "process group";
    case Streams:
      return "standard descriptors";
    case WorkingDir:
      return "working folder";
    default:
      return "exec";
  }
}

// Everything the child does between fork and exec, made ready by the parent: after a fork in
// a process with threads the child may only make system calls (no allocation, no locks).
struct Plan {
  std::string program;
  std::vector<char*> argv;
  std::vector<std::string> environmentEntries;
  std::vector<char*> envp;
  const ChildSetup* setup = nullptr;
  pid_t parent = -1;
  int report = -1;  // the write end of the pipe the child reports a failed step on
};

[[noreturn]] void fail(const Plan& plan, Step step) {
  const int failure[2] = {step, errno};
  if (::write(plan.report, failure, sizeof failure) < 0) {
    // The parent then sees the child end at once: all it can learn.
  }
  ::_exit(127);
}

[[noreturn]] void becomeChild(const Plan& plan) {
  const ChildSetup& setup = *plan.setup;
  if (::prctl(PR_SET_PDEATHSIG, setup.parentDeathSignal) != 0) fail(plan, DeathSignal);
  // The parent may have ended before the request above: nobody would send the signal then.
  if (::getppid() != plan.parent) ::_exit(127);
  if (setup.ownProcessGroup && ::setpgid(0, 0) != 0) fail(plan, ProcessGroup);
  for (const int number : setup.defaultSignals) ::signal(number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Each source is first taken above the standard descriptors, so that placing one cannot
  // overwrite another still to be placed.
  const ChildStream* streams[3] = {&setup.input, &setup.output, &setup.error};
  int sources[3] = {-1, -1, -1};
  for (int target = 0; target < 3; ++target) {
    const ChildStream& stream = *streams[target];
    if (stream.fd() >= 0)
      sources[target] = ::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 3);
    else if (!stream.path().empty())
      sources[target] = ::open(stream.path().c_str(), stream.flags() | O_CLOEXEC, stream.mode());
    else
      continue;
    if (sources[target] < 0) fail(plan, Streams);
  }
  for (int target = 0; target < 3; ++target)
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) fail(plan, Streams);
  if (!setup.workingDir.empty() && ::chdir(setup.workingDir.c_str()) != 0) fail(plan, WorkingDir);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  fail(plan, Exec);
}

// The program's path: as given when it holds a '/', else the first executable file of that
// name in PATH; empty when there is none.
std::string programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + name;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& variables) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!variables.count(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

pid_t spawnChild(const std::vector<std::string>& argv, const ChildSetup& setup) {
  if (argv.empty()) throw std::runtime_error("cannot start a program without a name");
  Plan plan;
  plan.setup = &setup;
  plan.program = programPath(argv[0]);
  if (plan.program.empty()) throw std::runtime_error("cannot start " + argv[0] + ": not found in PATH");
  for (const auto& argument : argv) plan.argv.push_back(const_cast<char*>(argument.c_str()));
  plan.argv.push_back(nullptr);
  if (setup.environment) {
    plan.environmentEntries = *setup.environment;
    for (auto& entry : plan.environmentEntries) plan.envp.push_back(entry.data());
  } else {
    for (char** entry = environ; *entry; ++entry) plan.envp.push_back(*entry);
  }
  plan.envp.push_back(nullptr);
  plan.parent = ::getpid();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot start " + argv[0] + ": pipe: " + std::strerror(errno));
  plan.report = report[1];
  const pid_t pid = Forker::instance().fork([&plan] { becomeChild(plan); });
  const int forkError = errno;
  ::close(report[1]);
  // The report pipe closes on exec: nothing read means the program runs.
  int failure[2] = {0, 0};
  ssize_t count = 0;
  if (pid > 0) {
    do count = ::read(report[0], failure, sizeof failure);
    while (count < 0 && errno == EINTR);
  }
  ::close(report[0]);
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0] + ": fork: " + std::strerror(forkError));
  if (count > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("cannot start " + argv[0] + " (" + stepName(failure[0]) +
                             "): " + std::strerror(failure[1]));
  }
  return pid;
}

}  // namespace TestSupport

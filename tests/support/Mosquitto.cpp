/*
 * Runs mosquitto and its command-line clients as child processes and learns how they are doing
 * from the files their output goes to. The broker's configuration, password file and log share one
 * folder: the configuration is written for a port before mosquitto is launched, and a later start
 * reuses it. A subscriber needs a running broker, since it publishes probes to it through
 * mosquitto_pub until its own output file shows one. Waiting is done by polling these files
 * against a deadline. The silent listener stands apart and is a bare socket of the test's own
 * process.
 */
#include "tests/support/Mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/Shell.h"

namespace TestSupport {

namespace {

// A child whose standard input and output are the file at path (created afresh).
std::unique_ptr<ChildProcess> spawnWithOutput(const std::vector<std::string>& arguments,
                                              const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  auto child = std::make_unique<ChildProcess>(arguments, fd, std::filesystem::path(), path);
  ::close(fd);
  return child;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after a sleep that passes the deadline. Its own running time counts towards the
// timeout.
template <typename Condition>
bool pollFor(Condition condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace

MosquittoBroker::MosquittoBroker(const Options& options) {
  // mosquitto cannot listen on a port of the system's choice: it is given one, and says whether
  // it took it.
  m_port = startOnFreePort([&](uint16_t port) {
    // Set here already, because writeConfig and tryStart run before startOnFreePort returns and
    // read the port from the member.
    m_port = port;
    writeConfig(options);
    return tryStart();
  });
}

void MosquittoBroker::writeConfig(const Options& options) {
  // Opening truncates the file, so another port's configuration replaces the last one. The stream
  // closes on return, which puts the text on disk before tryStart launches mosquitto.
  std::ofstream config(m_dir.path() / "mosquitto.conf");
  // Started as root, mosquitto would drop to its own user and not read our files.
  if (const passwd* user = getpwuid(geteuid())) config << "user " << user->pw_name << "\n";
  config << "listener " << m_port << " 127.0.0.1\n"
         << "persistence false\n"
         << "log_dest stdout\n"
         << "set_tcp_nodelay " << (options.tcpNoDelay ? "true" : "false") << "\n";
  // Zero means no limit to mosquitto.
  if (options.unboundedQueues) config << "max_queued_messages 0\n";
  // Once a log_type is given, mosquitto logs just the types listed. The usual ones are therefore
  // named as well: tryStart depends on the "running" line.
  if (options.logSubscriptions)
    for (const char* type : {"error", "warning", "notice", "information", "subscribe", "unsubscribe"})
      config << "log_type " << type << "\n";
  if (const auto& tls = options.tls) {
    m_tls = true;
    config << "certfile " << tls->certFile << "\nkeyfile " << tls->keyFile << "\n";
  }
  if (const auto& login = options.login) {
    const auto passwords = m_dir.path() / "passwords";
    // The -c option starts the password file afresh, so a repeat for another port still leaves one
    // entry. It must exist before mosquitto reads the configuration.
    runShell("mosquitto_passwd -b -c '" + passwords.string() + "' '" + login->username + "' '" +
             login->password + "'");
    config << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
  } else {
    config << "allow_anonymous true\n";
  }
}

std::string MosquittoBroker::address() const {
  return "127.0.0.1:" + std::to_string(m_port);
}

// Takes the port and options from the configuration the constructor wrote. The log is truncated,
// so brokerLog then tells of the new run alone.
void MosquittoBroker::start() {
  if (!tryStart()) throw std::runtime_error("mosquitto did not start on port " + std::to_string(m_port));
}

bool MosquittoBroker::tryStart() {
  const auto log = m_dir.path() / "broker.log";
  // Line-buffered, so its log shows each line as it is written.
  m_process =
      spawnWithOutput({"stdbuf", "-oL", "mosquitto", "-c", (m_dir.path() / "mosquitto.conf").string()}, log);
  // That the port answers proves nothing: it may be another broker's. This one says
  // "running" once its listener is open, and ends when it cannot open it.
  const auto running = [&] {
    // Read from the beginning at each poll, so a line caught half written is found whole the next
    // time.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find(" running") != std::string::npos) return true;
    return false;
  };
  // The poll also ends when the process does, so a port already taken costs no ten-second wait.
  // The two checks after it tell a broker that is up from one that has ended.
  const bool started =
      pollFor([&] { return running() || !m_process->running(); }, std::chrono::seconds(10)) &&
      m_process->running() && running();
  if (!started) m_process.reset();
  return started;
}

std::vector<std::string> MosquittoBroker::brokerLog() const {
  std::vector<std::string> lines;
  std::ifstream in(m_dir.path() / "broker.log");
  for (std::string line; std::getline(in, line);) {
    // Cuts at the first ": " and leaves later ones: in "1700000000: New client" it is found at 10,
    // and the text from 12 on is kept. A line without one stays whole.
    const auto stamp = line.find(": ");
    lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
  }
  return lines;
}

// Needs a process from a successful start. Waiting for its end means the port is no longer held by
// it when start is called again.
void MosquittoBroker::kill() {
  m_process->kill(SIGKILL);
  m_process->wait();
}

MosquittoSubscriber::MosquittoSubscriber(const MosquittoBroker& broker,
                                         const std::vector<std::string>& topics)
    : m_probeTopic("probe/" + std::to_string(getpid()) + "/" + std::to_string(broker.port())) {
  std::vector<std::string> arguments{
      "stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
      "-v",     "-t",  m_probeTopic};
  for (const auto& topic : topics) {
    arguments.push_back("-t");
    arguments.push_back(topic);
  }
  m_process = spawnWithOutput(arguments, m_dir.path() / "out");
  // Publishes probes until one comes back: then every subscription is in place.
  const bool ready = pollFor(
      [&] {
        // Repeated at each poll because a probe sent before the subscription exists is not
        // retained and is lost.
        mosquittoPublish(broker, m_probeTopic, "probe");
        // The two counts differ by the probe lines: one probe and no other message gives 1 > 0.
        return allLines().size() > lines().size();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
  if (!ready) throw std::runtime_error("mosquitto_sub did not subscribe");
}

std::vector<std::string> MosquittoSubscriber::allLines() const {
  std::ifstream in(m_dir.path() / "out");
  std::vector<std::string> result;
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<std::string> MosquittoSubscriber::lines() const {
  std::vector<std::string> result;
  // Probes can still arrive after the constructor returns, so they are filtered at each call. The
  // space ends the topic: "probe/12/1883 " does not match a line on "probe/12/18830".
  for (const auto& line : allLines())
    if (line.rfind(m_probeTopic + " ", 0) != 0) result.push_back(line);
  return result;
}

// Counts from the subscriber's start, not from this call, so lines already there are included.
bool MosquittoSubscriber::waitForLines(size_t count, std::chrono::milliseconds timeout) const {
  return pollFor([&] { return lines().size() >= count; }, timeout);
}

void mosquittoPublish(const MosquittoBroker& broker, const std::string& topic, const std::string& payload,
                      int qos, bool retained) {
  // No login or certificate is passed, so the broker must admit anonymous clients without TLS.
  std::vector<std::string> arguments{"mosquitto_pub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(broker.port()),
                                     "-q",
                                     std::to_string(qos),
                                     "-t",
                                     topic,
                                     "-m",
                                     payload};
  if (retained) arguments.push_back("-r");
  ChildProcess publisher(arguments);
  if (publisher.wait() != 0) throw std::runtime_error("mosquitto_pub failed on " + topic);
}

SilentBroker::SilentBroker() {
  // The address keeps port 0, so the system picks a free port at bind and getsockname reads it
  // back. Nothing calls accept: the system completes the connections itself and holds them in the
  // listen queue.
  m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_socket, 16) != 0 ||
      ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::runtime_error("cannot open a silent listener");
  m_port = ntohs(addr.sin_port);
}

SilentBroker::~SilentBroker() {
  ::close(m_socket);
}

std::string SilentBroker::address() const {
  return "127.0.0.1:" + std::to_string(m_port);
}

}  // namespace TestSupport

#pragma once
// A mosquitto broker of a test's own on a port of 127.0.0.1 it took itself, and mosquitto_sub and
// mosquitto_pub as independent peers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace TestSupport {

class MosquittoBroker {
 public:
  struct Login {
    std::string username;
    std::string password;
  };

  struct Tls {
    std::string certFile;
    std::string keyFile;
  };

  struct Options {
    // With a login, anonymous clients are refused.
    std::optional<Login> login;
    // Off, the broker's small answers may wait for the peer's delayed ACK (mosquitto's
    // default); tests switch it on to stay fast.
    bool tcpNoDelay = true;
    // Set: the listener speaks TLS only, with this certificate.
    std::optional<Tls> tls;
    // mosquitto drops QoS 0 messages for a client more than 1000 behind (its default
    // max_queued_messages). On a loaded machine a test's peer falls that far behind in a burst
    // of answers; a test that counts every answer switches the limit off, so what its peer
    // misses is the service's loss, not the broker's.
    bool unboundedQueues = false;
    // Its log (brokerLog) tells of every subscription and unsubscription, as
    // "<client id> <qos> <topic>" and "<client id> <topic>".
    bool logSubscriptions = false;
  };

  // Starts at once.
  MosquittoBroker() : MosquittoBroker(Options{}) {}
  explicit MosquittoBroker(const Login& login) : MosquittoBroker(withLogin(login)) {}
  explicit MosquittoBroker(const Options& options);
  ~MosquittoBroker() = default;

  uint16_t port() const { return m_port; }
  // "127.0.0.1:<port>", the form of the client settings.
  std::string address() const;
  std::string url() const { return (m_tls ? "ssl://" : "tcp://") + address(); }

  // Starts the broker (again, on the same port) and waits until it accepts connections;
  // std::runtime_error when another process holds the port.
  void start();
  // Ends it at once, as a crash would.
  void kill();
  // What it has logged so far (each line after its time stamp).
  std::vector<std::string> brokerLog() const;

 private:
  static Options withLogin(const Login& login) {
    Options options;
    options.login = login;
    return options;
  }
  void writeConfig(const Options& options);
  // Starts mosquitto and waits until it listens; false when it could not take the port.
  bool tryStart();

  TempDir m_dir;
  uint16_t m_port = 0;
  bool m_tls = false;
  std::unique_ptr<ChildProcess> m_process;
};

// mosquitto_sub printing "topic payload" lines to a file.
class MosquittoSubscriber {
 public:
  // Returns once the subscription is active at the broker.
  MosquittoSubscriber(const MosquittoBroker& broker, const std::vector<std::string>& topics);

  // The "topic payload" lines so far, the readiness probes left out.
  std::vector<std::string> lines() const;
  // Waits until at least count lines have come; false after the time-out.
  bool waitForLines(size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::vector<std::string> allLines() const;

  TempDir m_dir;
  std::string m_probeTopic;
  std::unique_ptr<ChildProcess> m_process;
};

// mosquitto_pub of one message; waits until it was handed to the broker.
void mosquittoPublish(const MosquittoBroker& broker, const std::string& topic, const std::string& payload,
                      int qos = 0, bool retained = false);

// A TCP port on 127.0.0.1 that accepts connections and never says anything.
class SilentBroker {
 public:
  SilentBroker();
  ~SilentBroker();
  SilentBroker(const SilentBroker&) = delete;
  SilentBroker& operator=(const SilentBroker&) = delete;
  std::string address() const;

 private:
  int m_socket = -1;
  uint16_t m_port = 0;
};

}  // namespace TestSupport

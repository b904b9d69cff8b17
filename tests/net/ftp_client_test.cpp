// ctest-labels: transfer
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "net/FtpClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FtpServer.h"
#include "tests/support/TestSupport.h"

using LinuxLib::FtpClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TestSupport::ChildProcess;
using TestSupport::FtpServer;
using TestSupport::TempDir;
using TestSupport::entries;
using TestSupport::randomBytes;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {
namespace ftp_client_test {

// What this process flushed to the disk, by the path each descriptor had at that moment.
std::mutex g_syncedLock;
std::vector<std::string> g_synced;

// Hands over the record and empties it in one step under the lock. A test calls it once to drop
// earlier entries and again after the action to see only its own.
std::vector<std::string> takeSynced() {
  std::lock_guard lock(g_syncedLock);
  return std::exchange(g_synced, {});
}

}  // namespace ftp_client_test
}  // namespace

// Every fsync of the test program passes here on its way to the system's own, so a test
// sees what reached the disk and in which order.
extern "C" int fsync(int fd) {
  // RTLD_NEXT finds the fsync that comes after this one in the lookup order; a plain call by name
  // would end up here again. The static is set once, even with several threads. The function
  // stands outside the unnamed namespace because there it would have internal linkage and calls
  // from other code would not reach it.
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  char path[PATH_MAX];
  // The link under /proc/self/fd gives the path at this moment, so a file flushed before its
  // rename is recorded under its earlier name. readlink() writes no terminator, hence the explicit
  // length below; on failure an empty string is recorded, so the flush still counts.
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  {
    // The inner block gives the lock back before the real flush, which can be slow.
    std::lock_guard lock(ftp_client_test::g_syncedLock);
    ftp_client_test::g_synced.emplace_back(path, length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  return next(fd);
}

namespace {
namespace ftp_client_test {

const std::string User = FtpServer::User;
const std::string Password = FtpServer::Password;

class FtpClientTest : public ::testing::Test {
 protected:
  // The server is not started here, so that a test can first fill the remote folder and choose its
  // options.
  void SetUp() override {
    std::filesystem::create_directories(m_remote);
    std::filesystem::create_directories(m_local);
  }
  // Called again, this builds the new server before the assignment destroys the old one, so a test
  // that needs them one after the other resets m_server first.
  void startServer(const FtpServer::Options& options = {}) {
    m_server = std::make_unique<FtpServer>(m_remote, options);
  }
  // Made on first use and then kept, so a mode or progress callback set in a test stays in force
  // for its later calls.
  FtpClient& client() {
    if (!m_client) {
      m_client = std::make_unique<FtpClient>();
      m_client->setCredentials(User, Password);
      m_client->setTimeout(30);
    }
    return *m_client;
  }

  // Declared first because the two paths below are built from it. Members go in reverse order, so
  // the client and the server are gone before the folder they work in.
  TempDir m_temp;
  std::filesystem::path m_remote = m_temp.path() / "remote";
  std::filesystem::path m_local = m_temp.path() / "local";
  std::unique_ptr<FtpServer> m_server;
  std::unique_ptr<FtpClient> m_client;
};

TEST_F(FtpClientTest, ListReturnsMatchingFilesButNoDirectories) {
  writeFile(m_remote / "keys_0001.dat", "one");
  writeFile(m_remote / "keys_0002.dat", "two");
  writeFile(m_remote / "readme.txt", "text");
  std::filesystem::create_directory(m_remote / "archive.dat");
  startServer();

  // The second URL is the first without its last character; both forms have to list the same
  // folder.
  for (const std::string& url : {m_server->url(), m_server->url().substr(0, m_server->url().size() - 1)}) {
    std::list<std::string> names;
    client().list(url, names, "*.dat");
    names.sort();
    EXPECT_THAT(names, ElementsAre("keys_0001.dat", "keys_0002.dat")) << url;
  }
  std::list<std::string> all;
  client().list(m_server->url(), all, "*");
  // Three, not four: the directory archive.dat is left out even when the pattern matches
  // everything.
  EXPECT_EQ(all.size(), 3u);
  std::list<std::string> none;
  client().list(m_server->url(), none, "");
  EXPECT_THAT(none, IsEmpty());
}

// Key stores are fetched by the names a listing gives: only plain files, each name whole.
TEST_F(FtpClientTest, ListGivesWholeNamesOfPlainFilesOnly) {
  writeFile(m_remote / "key store 2.dat", "spaces");
  writeFile(m_remote / "plain.dat", "plain");
  // Names holding control bytes have to be left out of the listing altogether, not shortened or
  // cleaned up.
  writeFile(m_remote / "bad\x01name.dat", "control");
  writeFile(m_remote / "bad\x1b[2Jname.dat", "escape");
  std::filesystem::create_symlink("/etc/passwd", m_remote / "passwd.dat");
  // Links are left out wherever they lead, even this one to a plain file in the same folder.
  std::filesystem::create_symlink("plain.dat", m_remote / "alias.dat");
  std::filesystem::create_directory(m_remote / "archive.dat");
  startServer();
  std::list<std::string> names;
  client().list(m_server->url(), names, "*.dat");
  names.sort();
  EXPECT_THAT(names, ElementsAre("key store 2.dat", "plain.dat"));
  // Sorting puts "key store 2.dat" first. Fetching it by the listed name shows that its spaces
  // survive both the listing and the request.
  std::ostringstream out;
  client().download(m_server->url(), names.front(), out);
  EXPECT_EQ(out.str(), "spaces");
}

TEST_F(FtpClientTest, ListAppendsToWhatTheCallerHas) {
  writeFile(m_remote / "a.dat", "a");
  startServer();
  // The entry already in the list must stay in front: list() adds to it and does not clear it.
  std::list<std::string> names{"before"};
  client().list(m_server->url(), names, "*");
  EXPECT_THAT(names, ElementsAre("before", "a.dat"));
}

TEST_F(FtpClientTest, DownloadsToStreamAndFileWithProgress) {
  const std::string content = randomBytes(300 * 1024, 1);
  std::filesystem::create_directory(m_remote / "keys");
  writeFile(m_remote / "keys" / "store.dat", content);
  startServer();
  std::vector<std::pair<unsigned, unsigned>> progress;
  client().attachProgressCallback([&](unsigned done, unsigned total) { progress.emplace_back(done, total); });

  std::ostringstream stream;
  // Only the last part of the remote name counts: "some/where/store.dat" is fetched as store.dat
  // from the folder in the URL, here given without a closing slash and further down with one.
  client().download(m_server->url("keys"), "some/where/store.dat", stream);
  EXPECT_TRUE(stream.str() == content);
  ASSERT_FALSE(progress.empty());
  // The last report has both numbers at the full size, 300 * 1024 = 307200, and the sort check
  // below shows that progress never runs backwards.
  EXPECT_EQ(progress.back(), std::make_pair(unsigned(content.size()), unsigned(content.size())));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  client().download(m_server->url("keys/"), "store.dat", (m_local / "copy.dat").string());
  EXPECT_TRUE(readFile(m_local / "copy.dat") == content);
  // A leftover scratch file would show up here as a second entry.
  EXPECT_THAT(entries(m_local), ElementsAre("copy.dat"));
}

// A downloaded file reaches the disk under its scratch name before it takes its own, and its
// folder's entries after: a power cut leaves the old file or the whole new one.
TEST_F(FtpClientTest, DownloadReachesTheDiskBeforeItTakesItsName) {
  writeFile(m_remote / "store.dat", "key store");
  startServer();
  // /proc reports paths with links resolved, so the folder is resolved too; otherwise a temporary
  // folder reached through a link would not compare equal.
  const std::string folder = std::filesystem::canonical(m_local).string();
  // Drops whatever was flushed before, so that the count below covers this download alone.
  takeSynced();
  client().download(m_server->url(), "store.dat", (m_local / "store.dat").string());
  EXPECT_EQ(readFile(m_local / "store.dat"), "key store");
  const std::vector<std::string> synced = takeSynced();
  // One flush for the file's content, then one for the folder, which makes the new name itself
  // last.
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(std::filesystem::path(synced[0]).parent_path().string(), folder);
  EXPECT_NE(synced[0], folder + "/store.dat") << "flushed before the rename";
  EXPECT_EQ(synced[1], folder);
}

TEST_F(FtpClientTest, DownloadWithoutLocalPathWritesIntoWorkingDirectory) {
  writeFile(m_remote / "store.dat", "keys");
  startServer();
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(m_local);
  // The working directory belongs to the whole process. Catching a throw here lets the next line
  // restore it for the tests that follow.
  EXPECT_NO_THROW(client().download(m_server->url(), "store.dat"));
  std::filesystem::current_path(previous);
  EXPECT_EQ(readFile(m_local / "store.dat"), "keys");
}

TEST_F(FtpClientTest, MissingFileThrowsAndLeavesNothing) {
  writeFile(m_remote / "present.dat", "here");
  startServer();
  EXPECT_THROW(client().download(m_server->url(), "absent.dat", (m_local / "absent.dat").string()),
               std::runtime_error);
  EXPECT_THAT(entries(m_local), IsEmpty());
  // The same client has to stay usable after a failed transfer.
  std::list<std::string> names;
  client().list(m_server->url(), names, "*");
  EXPECT_THAT(names, ElementsAre("present.dat"));
}

// The message names the path the caller gave, never our temporary name beside it, and
// nothing is left behind.
TEST_F(FtpClientTest, UnwritableLocalPathThrowsCouldNotOpen) {
  writeFile(m_remote / "a.dat", "a");
  writeFile(m_local / "plain.txt", "not a folder");
  std::filesystem::create_directories(m_local / "folder");
  startServer();
  // Three ways for the target to be unusable: its folder is missing, a plain file stands where a
  // folder should be, and the target is itself a folder.
  const std::vector<std::string> targets{(m_local / "no" / "such" / "a.dat").string(),
                                         (m_local / "plain.txt" / "a.dat").string(),
                                         (m_local / "folder").string()};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    try {
      client().download(m_server->url(), "a.dat", target);
      // ADD_FAILURE records the failure without leaving the test, so the remaining targets are
      // still tried.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Could not open file " + target);
    }
  }
  EXPECT_THAT(entries(m_local), ElementsAre("folder", "plain.txt"));
  EXPECT_THAT(entries(m_local / "folder"), IsEmpty());
  EXPECT_EQ(readFile(m_local / "plain.txt"), "not a folder");
}

TEST_F(FtpClientTest, UploadGoesThroughTemporaryNameThenRename) {
  const std::string content = randomBytes(512 * 1024, 2);
  writeFile(m_local / "keys.dat", content);
  startServer();
  std::vector<std::string> remoteDuringUpload;
  client().attachProgressCallback([&](unsigned done, unsigned total) {
    // When the last byte is reported the rename has not happened yet, so a look into the remote
    // folder at that point shows the temporary name: keys.dat travels as keys.tmp.
    if (done == total) remoteDuringUpload = entries(m_remote / "new");
  });
  // The remote folder "new" does not exist beforehand; it has to be created in the course of the
  // upload.
  client().upload(m_server->url("new"), (m_local / "keys.dat").string());
  EXPECT_THAT(remoteDuringUpload, ElementsAre("keys.tmp"));
  EXPECT_THAT(entries(m_remote / "new"), ElementsAre("keys.dat"));
  EXPECT_TRUE(readFile(m_remote / "new" / "keys.dat") == content);
}

TEST_F(FtpClientTest, UploadOfStreamUnderGivenName) {
  startServer();
  std::istringstream in("stream data");
  // A stream has no file name to take over, so the caller gives the remote one.
  client().upload(m_server->url(), in, "given.bin");
  EXPECT_EQ(readFile(m_remote / "given.bin"), "stream data");
}

TEST_F(FtpClientTest, RenameAndDelete) {
  writeFile(m_remote / "old.dat", "x");
  writeFile(m_remote / "gone.dat", "y");
  startServer();
  client().renameFile(m_server->url(), "old.dat", "new.dat");
  client().deleteFile(m_server->url(), "gone.dat");
  EXPECT_THAT(entries(m_remote), ElementsAre("new.dat"));
  // Deleting the same name again shows that a refusal by the server reaches the caller as an
  // exception.
  EXPECT_THROW(client().deleteFile(m_server->url(), "gone.dat"), std::runtime_error);
}

TEST_F(FtpClientTest, ActiveAndPassiveModes) {
  writeFile(m_remote / "a.dat", "active or passive");
  startServer();
  // In active mode the server opens the data connection to the client, in passive mode the client
  // opens it to the server. Listing and download both need one, so each runs in both modes on the
  // same client.
  for (int mode : {FtpClient::Active, FtpClient::Passive}) {
    client().setMode(mode);
    std::list<std::string> names;
    client().list(m_server->url(), names, "*.dat");
    EXPECT_THAT(names, ElementsAre("a.dat")) << mode;
    std::ostringstream out;
    client().download(m_server->url(), "a.dat", out);
    EXPECT_EQ(out.str(), "active or passive") << mode;
  }
}

TEST_F(FtpClientTest, NamesWithLineBreaksOrNulNeverReachTheServer) {
  writeFile(m_remote / "victim.dat", "v");
  writeFile(m_local / "up.dat", "u");
  startServer();
  // FTP commands end at a line break, so a name passed on with one would carry a second command,
  // here the deletion of victim.dat. The third string needs its length of 17 given, since the
  // constructor would otherwise stop at the NUL and leave just "x".
  for (const std::string& bad : {std::string("x\r\nDELE victim.dat"), std::string("x\nDELE victim.dat"),
                                 std::string("x\0DELE victim.dat", 17)}) {
    std::ostringstream out;
    EXPECT_THROW(client().deleteFile(m_server->url(), bad), std::runtime_error);
    EXPECT_THROW(client().renameFile(m_server->url(), bad, "y"), std::runtime_error);
    EXPECT_THROW(client().renameFile(m_server->url(), "victim.dat", bad), std::runtime_error);
    EXPECT_THROW(client().download(m_server->url(), bad, out), std::runtime_error);
    EXPECT_THROW(client().download(m_server->url(), bad, (m_local / "d.dat").string()), std::runtime_error);
    EXPECT_THROW(client().upload(m_server->url(), (m_local / "up.dat").string(), bad), std::runtime_error);
    EXPECT_THROW(client().addPostQuote(bad), std::runtime_error);
  }
  // victim.dat still being there under its own name shows that neither the rename nor the embedded
  // command was carried out.
  EXPECT_THAT(entries(m_remote), ElementsAre("victim.dat"));
  EXPECT_THAT(entries(m_local), ElementsAre("up.dat"));
}

TEST_F(FtpClientTest, ServerStoppingMidDownloadLeavesNoFile) {
  writeFile(m_remote / "big.dat", randomBytes(1024 * 1024, 3));
  FtpServer::Options throttled;
  // At 256 KiB per second the 1 MiB file takes about four seconds, which leaves time to stop the
  // server after the first 64 KiB, well before the end.
  throttled.bytesPerSecond = 256 * 1024;
  startServer(throttled);
  client().attachProgressCallback([&](unsigned done, unsigned) {
    if (done > 64 * 1024) m_server->stop();
  });
  EXPECT_THROW(client().download(m_server->url(), "big.dat", (m_local / "big.dat").string()),
               std::runtime_error);
  EXPECT_THAT(entries(m_local), IsEmpty());
}

TEST_F(FtpClientTest, ProgressCallbackFailuresEndTheTransfer) {
  writeFile(m_remote / "a.dat", "data");
  startServer();
  // An empty callback is still called, not treated as absent, and calling an empty std::function
  // throws std::bad_function_call. The stream form lets that exception through unchanged.
  client().attachProgressCallback({});
  std::ostringstream out;
  EXPECT_THROW(client().download(m_server->url(), "a.dat", out), std::bad_function_call);
  // The file form passes every failure on as std::runtime_error with the same text.
  try {
    client().download(m_server->url(), "a.dat", (m_local / "a.dat").string());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), std::bad_function_call().what());
  }
  EXPECT_THAT(entries(m_local), IsEmpty());
}

TEST_F(FtpClientTest, VerboseOutputMasksThePassword) {
  startServer();
  const auto captured = m_temp.path() / "stderr.txt";
  LinuxLib::Log::open("ftp-test", true, false);
  LinuxLib::Log::setLevel(LinuxLib::Log::Debug);
  client().setVerboseMode(true);
  fflush(stderr);
  // Descriptor 2 itself is redirected, not the stderr stream, so output written by any route lands
  // in the file. The copy in saved is what brings the real one back.
  int saved = dup(2);
  int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  std::list<std::string> names;
  // An exception leaving the test here would skip the restore below and send the error output of
  // later tests into the file.
  EXPECT_NO_THROW(client().list(m_server->url(), names, "*"));
  fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  ::close(file);
  const std::string log = readFile(captured);
  EXPECT_THAT(log, ::testing::HasSubstr("USER " + User));
  EXPECT_THAT(log, ::testing::HasSubstr("PASS ****"));
  // The password must be missing from the whole log, not just from the PASS line.
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(Password)));
}

// FTPS with a certificate made here: one naming 127.0.0.1, one naming another host.
class FtpsTest : public FtpClientTest {
 protected:
  // Works in the test's own temporary folder, so certificates and keys vanish with it. Callers
  // hand the returned path to the client as the CA, and the server a .pem file named after the
  // certificate in the same folder.
  std::filesystem::path makeCertificate(const std::string& name, const std::string& altName) {
    return TestSupport::makeCertificate(m_temp.path(), name, altName);
  }
};

TEST_F(FtpsTest, VerifiesPeerAndHostName) {
  writeFile(m_remote / "secure.dat", "over tls");
  struct Case {
    std::string name, altName;
    bool verifyHost, succeeds;
  };
  // The server is reached at 127.0.0.1. A certificate for that address passes; one for
  // other.example fails while the host is checked and passes once that check is off, although the
  // peer check stays on in all three cases.
  for (const Case& c : {Case{"127.0.0.1", "IP:127.0.0.1", true, true},
                        Case{"other.example", "DNS:other.example", true, false},
                        Case{"other.example", "DNS:other.example", false, true}}) {
    SCOPED_TRACE(c.name + (c.verifyHost ? " verify host" : " no host check"));
    auto certificate = makeCertificate(c.name, c.altName);
    startServer({.certificate = certificate.parent_path() / (c.name + ".pem")});
    // A new client for each case, so no setting or open connection carries over from the one
    // before.
    FtpClient ftps;
    ftps.setCredentials(User, Password);
    ftps.setTLS(true);
    ftps.setTLSVerifyPeer(true);
    ftps.setTLSVerifyHost(c.verifyHost);
    ftps.setTLSCACert(certificate.string());
    std::ostringstream out;
    if (c.succeeds) {
      std::list<std::string> names;
      ftps.list(m_server->url(), names, "*.dat");
      EXPECT_THAT(names, ElementsAre("secure.dat"));
      ftps.download(m_server->url(), "secure.dat", out);
      EXPECT_EQ(out.str(), "over tls");
    } else {
      EXPECT_THROW(ftps.download(m_server->url(), "secure.dat", out), std::runtime_error);
      // A refused handshake must come before any data: nothing may have reached the stream.
      EXPECT_EQ(out.str(), "");
    }
    // Ends this server before the next pass starts its own with another certificate.
    m_server.reset();
  }
}

TEST_F(FtpsTest, PlainClientIsRefusedByTlsOnlyServer) {
  writeFile(m_remote / "secure.dat", "over tls");
  auto certificate = makeCertificate("127.0.0.1", "IP:127.0.0.1");
  startServer({.certificate = certificate.parent_path() / "127.0.0.1.pem"});
  std::list<std::string> names;
  // client() does not turn TLS on, so a server set up with a certificate has to turn it away, and
  // list() has to throw instead of returning an empty list.
  EXPECT_THROW(client().list(m_server->url(), names, "*"), std::runtime_error);
}

}  // namespace ftp_client_test
}  // namespace

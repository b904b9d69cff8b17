/*
 * Serves one host over the card protocol: each idle turn of the service's thread listens if
 * needed, takes a new connection, then reads and runs at most one frame. A command is looked up by
 * opcode and its handler works on a snapshot of the current card, checks the request, has the card
 * manager write a changed copy and answers. The manager's callbacks run alongside: they replace or
 * clear the current card under its lock and post the card report for the service's thread to send.
 * Exceptions from handlers become error responses, so the host still gets an answer.
 */
#include "src/app/TCPService.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "Korvel/Cards/OrvoDESv1/Layout.h"
#include "core/Clock.h"
#include "core/LogText.h"
#include "core/String.h"
#include "src/app/Version.h"

namespace IPC::TCP {

using LinuxLib::Clock;
using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::Log;
using LinuxLib::LogText;
using OrvoDESv1::Card;

namespace {
constexpr const char* LoopbackAddress = "127.0.0.1";
constexpr int AcceptWaitMs = 200;  // bounded, so that a stop is noticed
constexpr const char* DateTimeText = "%F %T";

// An empty field means the card holds no such date; the nullopt returned for it goes to the host
// as zero bytes.
std::optional<Date> dateOf(const LinuxLib::VariantMap& data, const char* key) {
  const std::string text = data[key].toString();
  if (text.empty()) return std::nullopt;
  return Date::fromString(text, "%Y-%m-%d");
}

// Cuts a text at its first zero byte, so "T12\0\0" gives "T12". Without a zero byte find() gives
// npos and the whole text is kept.
std::string upToZero(const std::string& text) {
  return text.substr(0, text.find('\0'));
}
}  // namespace

// The callbacks are connected in the body, after the members are built, so one that arrives at
// once finds the lock and the host connection ready. The manager is kept by reference and must
// outlive the service.
Service::Service(const Config& config, RFID::Manager& manager)
    : MsgService<Service>("TCP", DefaultCapacity, IdleMs), m_config(config), m_manager(manager) {
  const int autoRead = manager.onCardAutoRead.connect_member(this, &Service::onRFIDCardAutoRead);
  const int removed = manager.onCardRemoved.connect_member(this, &Service::onRFIDCardRemoved);
  const int state = manager.onStateChanged.connect_member(this, &Service::onRFIDStateChanged);
  // Each connection's number is kept in a closure, which lets the destructor undo them without
  // knowing the signals.
  m_detach.push_back([&manager, autoRead] { manager.onCardAutoRead.disconnect(autoRead); });
  m_detach.push_back([&manager, removed] { manager.onCardRemoved.disconnect(removed); });
  m_detach.push_back([&manager, state] { manager.onStateChanged.disconnect(state); });
}

// The order matters: first the manager's callbacks are cut off, then the service's thread is
// stopped and waited for, and only then is the host closed, when that thread no longer uses it.
Service::~Service() {
  for (const auto& detach : m_detach) detach();
  stop();
  waitStop();
  m_host.close();
}

// ---- Connection ----

void Service::onStart() {
  // The result can be ignored: after a failure the server is not listening, and onIdle tries
  // again.
  listen();
}

void Service::onStop() {
  m_server.close();
  m_port = 0;
}

bool Service::listen() {
  // Set before the attempt, so that a failed one is also followed by the full pause. A try at 5000
  // ms allows the next at 6000 ms.
  m_nextListen = Clock::millis() + ListenRetryMs;
  const bool local = m_config.localonly();
  const std::string address = local ? LoopbackAddress : LinuxLib::TCPServer::ANY_ADDRESS;
  try {
    m_server.listen(static_cast<unsigned short>(m_config.listenPort()), address);
  } catch (const std::exception& e) {
    log(Log::Error, "Cannot listen on %s:%d: %s. Retrying.", address.c_str(), m_config.listenPort(),
        e.what());
    return false;
  }
  // Read back from the server, so that the log and listeningPort() give the port really in use
  // rather than the configured one.
  const uint16_t port = m_server.port();
  if (!local)
    log(Log::Warning, "The card protocol has no authentication: any host that reaches this port may use it.");
  log(Log::Info, "Listening on %s:%d.", address.c_str(), int(port));
  log(Log::Info, "Waiting for clients to connect.");
  m_port = port;  // made known once the lines above are out
  return true;
}

void Service::onIdle() {
  // While not listening, a turn ends here until the retry time has come; then listen() is tried,
  // and only its success lets the turn go on.
  if (!m_server.listening() && (Clock::millis() < m_nextListen || !listen())) return;
  // Accepting comes before reading, so a new connection takes over before another frame of the old
  // host is read.
  acceptHost();
  if (m_host.connected()) handleClient();
  // A connected host's frames are waited for in the frame read; only without one does the
  // loop rest between accepts.
  setIdlePeriod(m_host.connected() ? 0 : IdleMs);
}

void Service::acceptHost() {
  // With a host connected, accept must not hold up its frames, so it only looks for a waiting
  // connection. Without one, it may wait up to 200 ms.
  m_server.setTimeout(m_host.connected() ? 0 : AcceptWaitMs);
  LinuxLib::TCPClient host;
  try {
    host = m_server.accept();
  } catch (const std::exception& e) {
    m_port = 0;
    log(Log::Error, "Accepting a connection failed: %s. Listening again.", e.what());
    return;
  }
  // Nobody connected within the wait; this is the usual case and not an error.
  if (!host.connected()) return;
  try {
    // Keep-alive lets the system notice a host that vanished without closing its connection. If an
    // option throws, those after it are skipped, but the host is still served.
    host.setKeepAlive(true);
    host.setKeepAliveTime(60);
    host.setKeepAliveInterval(30);
    host.setKeepAliveProbes(1);
    // Request and answer are small frames: without this the answer after an ACK waits for
    // the host's delayed acknowledgement (about 40 ms).
    const int on = 1;
    ::setsockopt(host.getNative(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  } catch (const std::exception& e) {
    log(Log::Warning, "Keep-alive not set: %s", e.what());
  }
  attachHost(std::move(host));
}

// May be called from another thread: the connection is only packed into a message here and
// attached by onMessage on the service's thread. The shared pointer lets the message be copied
// while the connection itself is only moved.
bool Service::adopt(LinuxLib::TCPClient host) {
  return sendMsg(AdoptedHost{std::make_shared<LinuxLib::TCPClient>(std::move(host))});
}

void Service::onMessage(const AdoptedHost& message) {
  // Moves the connection out of the message, so a message can be used once only.
  attachHost(std::move(*message.host));
  // Without this the loop could still rest for IdleMs before it looks at the new host's first
  // frame.
  setIdlePeriod(0);
}

// Accepted and adopted hosts both come through here. The address is logged before the move, since
// `host` may not be used after it.
void Service::attachHost(LinuxLib::TCPClient host) {
  if (m_host.connected()) log(Log::Info, "Client disconnected.");
  log(Log::Info, "Client connected from %s:%d", host.address().c_str(), int(host.port()));
  m_host.attach(std::move(host));
}

void Service::handleClient() {
  // No lock here: the manager's thread posts its reports meanwhile, and they are written
  // while the host is waited for.
  Packet packet;
  // Nothing is read unless the host has sent something within the wait. receive() has already
  // answered ACK or NACK when it returns, so a command's own response always follows its ACK.
  if (m_host.waitForHost(Protocol::ReadTimeoutMs) && Protocol::receive(m_host.client(), m_host, packet)) {
    // An unknown opcode in a well-formed frame has been acknowledged already; the host learns of
    // it from the error response that follows.
    const auto command = commands().find(packet.opcode);
    if (command == commands().end())
      handleError(Error::CommandNotSupported);
    else
      runCommand(command->second, packet);
  }
  // Checked last, because the connection may have been lost while waiting, reading or answering.
  if (!m_host.connected()) {
    m_host.close();
    log(Log::Info, "Client disconnected.");
  }
}

// Sends the error with the current card's UID, or with no UID bytes when there is no card, and
// logs it. Only the code's low byte is shown: 0x1A gives "(001a) ", seven characters that fit the
// buffer.
void Service::handleError(int code) {
  const Error error(code);
  char text[16];
  std::snprintf(text, sizeof text, "(%04x) ", unsigned(code) & 0xFF);
  const auto card = currentCard();
  Protocol::sendErrorResp(m_host, code, card ? LinuxLib::String::fromHex(card->uidstr()) : Bytes{});
  log(Log::Error, "[Korvel] ERROR: %s%s", text, error.str().c_str());
}

// ---- Current card ----

std::shared_ptr<Card> Service::currentCard() {
  // The pointer is copied under the lock, so a handler keeps its card alive even if the manager's
  // thread clears the current one meanwhile.
  std::lock_guard lock(m_cardLock);
  return m_card;
}

// Called from the manager's thread and the service's thread; a null pointer clears the current
// card.
void Service::setCurrentCard(std::shared_ptr<Card> card) {
  std::lock_guard lock(m_cardLock);
  m_card = std::move(card);
}

void Service::onRFIDCardAutoRead(std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> /*error*/) {
  if (!card || card->name() != Card::TemplateName) {
    log(Log::Debug, "Not an OrvoDESv1 card.");
    return;
  }
  log(Log::Debug, "Card Read!");
  // The manager may hand over the typed card itself or a general one with the same template name;
  // in the second case a typed card is built from it.
  auto typed = std::dynamic_pointer_cast<Card>(card);
  if (!typed) typed = std::make_shared<Card>(*card);
  try {
    // Taken before the card becomes current, so a record that cannot be decoded throws here and is
    // neither remembered nor reported.
    const auto info = cardInfo(*typed);
    setCurrentCard(typed);
    // Runs on the manager's thread, so the frame is posted, not written. The card is made current
    // first: a host that answers the report with a command finds it.
    Protocol::sendCardFoundResp(m_host.poster(), info);
  } catch (const std::exception& e) {
    log(Log::Error, "Card record not usable: %s", e.what());
  }
}

void Service::onRFIDCardRemoved(std::shared_ptr<NFC::Tag> /*tag*/) {
  log(Log::Debug, "Card removed!");
  setCurrentCard(nullptr);
}

void Service::onRFIDStateChanged(RFID::Manager::State state) {
  // Out of CardFound nobody watches the card: it may leave unseen.
  if (state != RFID::Manager::CardFound) setCurrentCard(nullptr);
}

// Shared by the card-found report and Get Info, so both describe a card in the same way. It can
// throw on a record that lacks a field; callers must be ready for that.
Protocol::CardInfo Service::cardInfo(const Card& card) {
  Protocol::CardInfo info;
  info.uid = LinuxLib::String::fromHex(card.uidstr());
  info.passengerType = card.userGroup();
  info.passengerName = card.passengerName();
  info.studentSN = card.studentSN();
  info.expiryDate = dateOf(card.data(), "cardInfo/expiryDate");
  info.balance = card.balance();
  info.blocked = card.blocked() ? 1 : 0;
  info.blockDate = dateOf(card.data(), "blockInfo/date");
  info.logSize = uint16_t(card.logSize());
  info.logCapacity = uint16_t(card.logCapacity());
  return info;
}

template <typename Change>
bool Service::writeChange(const Card& current, Change change) {
  // The change is made on a copy, so a refused write or an exception leaves the current card as it
  // was.
  Card copy(current);
  change(copy);
  // No lock here: the manager's thread may report a card before it answers.
  const auto written = m_manager.writeCard(copy.data(), "", "");
  if (!written) return false;
  // The record returned by the manager becomes current, not the local copy, so later commands
  // start from what the manager reports as written.
  setCurrentCard(std::make_shared<Card>(*written));
  return true;
}

// ---- Commands ----

const std::map<int, Service::Command>& Service::commands() {
  // Commands that touch no card file fail as "Card not found": the reader did not serve them.
  static const std::map<int, Command> table{
      {Protocol::Reset, {&Service::handleResetCmd, Error::CardNotFound}},
      {Protocol::Search, {&Service::handleSearchCmd, Error::CardNotFound}},
      {Protocol::Debit, {&Service::handleDebitCmd, Error::WriteValueFile}},
      {Protocol::Credit, {&Service::handleCreditCmd, Error::WriteValueFile}},
      {Protocol::GetInfo, {&Service::handleGetInfoCmd, Error::ReadValueFile}},
      {Protocol::GetLogEntry, {&Service::handleGetLogEntryCmd, Error::ReadDataFile2}},
      {Protocol::Personalize, {&Service::handlePersonalizeCmd, Error::WriteDataFile1}},
      {Protocol::BlockCard, {&Service::handleBlockCmd, Error::WriteDataFile3}},
      {Protocol::GetVersion, {&Service::handleGetVersionCmd, Error::CardNotFound}},
      {Protocol::BeepBuzzer, {&Service::handleBuzzerCmd, Error::CardNotFound}},
      {Protocol::Format, {&Service::handleFormatCmd, Error::CreateApplication}},
  };
  // Built once, on the first call, and returned by reference, so a command found in it stays valid
  // while its handler runs.
  return table;
}

// A handler that throws (a card record lacking a field, a failing reader) still answers the
// host, which otherwise waits for an answer that never comes.
void Service::runCommand(const Command& command, const Packet& packet) {
  // The code sent after an exception comes from the command's table entry: a Debit that throws is
  // answered with WriteValueFile.
  try {
    (this->*command.handler)(packet);
  } catch (const std::exception& e) {
    log(Log::Error, "Command 0x%02x failed: %s", unsigned(packet.opcode) & 0xFF, e.what());
    handleError(command.failure);
  }
}

// Has no response of its own; the host gets only the ACK already sent by receive().
void Service::handleResetCmd(const Packet&) {
  log(Log::Info, "Received command 'Reset'.");
  m_manager.disableRF();
}

// Only starts the search. A card found is reported later through onRFIDCardAutoRead.
void Service::handleSearchCmd(const Packet&) {
  log(Log::Info, "Received command 'Search'.");
  m_manager.enableRF(true, 1, 0);
}

void Service::handleDebitCmd(const Packet& packet) {
  log(Log::Info, "Received command 'Debit'.");
  // One snapshot serves the whole command, so the balance checked and the balance written come
  // from the same card.
  const auto card = currentCard();
  if (!card) return handleError(Error::CardNotFound);
  DateTime time;
  uint8_t tickets = 0;
  uint32_t valuePerTicket = 0, routeId = 0;
  std::string terminalId;
  if (!Protocol::readDebitCmd(packet, time, tickets, valuePerTicket, terminalId, routeId))
    return handleError(Error::CommandWrongSize);
  log(Log::Info, "Timestamp         : %s", time.toString(DateTimeText).c_str());
  log(Log::Info, "Number of tickets : %d", tickets);
  log(Log::Info, "Value per ticket  : %u", valuePerTicket);
  log(Log::Info, "Terminal ID       : %s", upToZero(terminalId).c_str());
  log(Log::Info, "Route ID          : 0x%04x", routeId);
  // Whole 64-bit arithmetic: nothing goes to the card that would take it below zero.
  const uint64_t amount = uint64_t(tickets) * valuePerTicket;
  const uint64_t balance = card->balance();
  if (amount > balance) return handleError(Error::InsufficientBalance);
  const bool written = writeChange(*card, [&](Card& copy) {
    OrvoDESv1::LogEntry entry;
    // A debit is logged as a negative amount, a credit as a positive one: 450 is stored as -450.
    entry.setAmount(-static_cast<int>(amount));
    entry.setTerminalID(upToZero(terminalId));
    // Balance and log entry are changed in the same copy and go to the manager in one write
    // request.
    copy.setBalance(static_cast<unsigned>(balance - amount));
    copy.setLastLogEntry(entry);
  });
  if (!written) return handleError(Error::WriteValueFile);
  Protocol::sendOk(m_host, Protocol::DebitOK);
}

void Service::handleCreditCmd(const Packet& packet) {
  log(Log::Info, "Received command 'Credit'.");
  const auto card = currentCard();
  if (!card) return handleError(Error::CardNotFound);
  DateTime time;
  Date expiry;
  uint32_t amount = 0;
  std::string terminalId;
  if (!Protocol::readCreditCmd(packet, time, expiry, amount, terminalId))
    return handleError(Error::CommandWrongSize);
  log(Log::Info, "Timestamp         : %s", time.toString(DateTimeText).c_str());
  log(Log::Info, "Expiry Date       : %s",
      DateTime(expiry, LinuxLib::Time(0, 0, 0)).toString(DateTimeText).c_str());
  log(Log::Info, "Amount            : %u", amount);
  log(Log::Info, "Terminal ID       : %s", upToZero(terminalId).c_str());
  // Added in 64 bits, so the sum cannot wrap round and slip under the limit: 4000000000 +
  // 500000000 would be 205032704 in 32 bits. A sum equal to the limit is accepted.
  const uint64_t balance = uint64_t(card->balance()) + amount;
  if (balance > OrvoDESv1::BalanceLimit) return handleError(Error::UpperCreditLimitExceeded);
  const bool written = writeChange(*card, [&](Card& copy) {
    OrvoDESv1::LogEntry entry;
    entry.setAmount(static_cast<int>(amount));
    entry.setTerminalID(upToZero(terminalId));
    copy.setBalance(static_cast<unsigned>(balance));
    copy.setLastLogEntry(entry);
  });
  if (!written) return handleError(Error::WriteValueFile);
  Protocol::sendOk(m_host, Protocol::CreditOK);
}

void Service::handleGetInfoCmd(const Packet&) {
  log(Log::Info, "Received command 'Get Info'.");
  const double start = Clock::millis();
  const auto card = currentCard();
  if (!card) return handleError(Error::CardNotFound);
  // Answered from the remembered card without asking the reader, so the values are those last read
  // or written.
  const auto info = cardInfo(*card);
  const auto dateText = [](const std::optional<Date>& date) {
    return date ? DateTime(*date, LinuxLib::Time(0, 0, 0)).toString(DateTimeText) : std::string();
  };
  log(Log::Info, "Tag ID            : %s", card->uidstr().c_str());
  log(Log::Info, "Credit            : %u", info.balance);
  log(Log::Info, "Passenger Type    : %s", info.passengerType != 0 ? "Student" : "Adult");
  // Names and serial numbers are logged only at Debug level and through LogText::personal;
  // handlePersonalizeCmd keeps the same rule.
  log(Log::Debug, "Passenger Name    : %s", LogText::personal(info.passengerName).c_str());
  log(Log::Debug, "Student S/N       : %s", LogText::personal(info.studentSN).c_str());
  log(Log::Info, "Expire Date       : %s", dateText(info.expiryDate).c_str());
  log(Log::Info, "Block Reason      : %d", info.blocked);
  log(Log::Info, "Block Date        : %s", dateText(info.blockDate).c_str());
  log(Log::Info, "Log size          : %d", info.logSize);
  log(Log::Info, "Log capacity      : %d", info.logCapacity);
  log(Log::Info, "Operation completed in %.2f msec", Clock::elapsedMillis(start));
  Protocol::sendCardInfoResp(m_host, info);
}

void Service::handleGetLogEntryCmd(const Packet& packet) {
  const auto card = currentCard();
  if (!card) return handleError(Error::CardNotFound);
  unsigned index = 0;
  if (!Protocol::readLogEntryCmd(packet, index)) return handleError(Error::CommandWrongSize);
  // The service holds the newest entry only; older ones would need the card read again.
  if (index != 0 || card->logSize() == 0) return handleError(Error::CommandNotSupported);
  // Reached only for index 0 with a log that is not empty, so there is a newest entry to take.
  const auto entry = card->lastLogEntry();
  Protocol::CardLogEntry answer;
  answer.amount = entry.amount();
  answer.terminalId = entry.terminalID();
  answer.time = entry.timestamp();
  Protocol::sendLogEntryResp(m_host, answer, index);
}

void Service::handlePersonalizeCmd(const Packet& packet) {
  log(Log::Info, "Received command 'Personalize'.");
  const auto card = currentCard();
  if (!card) return handleError(Error::CardNotFound);
  int type = 0;
  std::string name, studentSN;
  Date expiry;
  if (!Protocol::readPersonalizeCmd(packet, type, name, studentSN, expiry))
    return handleError(Error::CommandWrongSize);
  log(Log::Info, "Card Type         : %d", type);
  log(Log::Debug, "Passenger Name    : %s", LogText::personal(name).c_str());
  log(Log::Debug, "Student Serial No : %s", LogText::personal(studentSN).c_str());
  log(Log::Info, "Expiry Date       : %s",
      DateTime(expiry, LinuxLib::Time(0, 0, 0)).toString(DateTimeText).c_str());
  // The four fields are set on one copy and written by one request, so a refusal leaves the
  // remembered card with its old holder data.
  const bool written = writeChange(*card, [&](Card& copy) {
    copy.setUserGroup(static_cast<OrvoDESv1::UserGroup>(type));
    copy.setPassengerName(name);
    copy.setStudentSN(studentSN);
    copy.setExpiryDate(expiry);
  });
  if (!written) return handleError(Error::WriteDataFile1);
  Protocol::sendOk(m_host, Protocol::PersonalizeOK);
}

void Service::handleBlockCmd(const Packet& packet) {
  log(Log::Info, "Received command 'Block Card'.");
  const auto card = currentCard();
  if (!card) return handleError(Error::CardNotFound);
  Date date;
  int reason = 0;
  if (!Protocol::readBlockCmd(packet, date, reason)) return handleError(Error::CommandWrongSize);
  log(Log::Info, "Block Reason      : %d", reason);
  log(Log::Info, "Block Date        : %s",
      DateTime(date, LinuxLib::Time(0, 0, 0)).toString(DateTimeText).c_str());
  const bool written = writeChange(*card, [&](Card& copy) {
    // Only zero or non-zero counts: reason 3 blocks the card, 0 unblocks it. The number itself is
    // not passed on, so Get Info later reports 1 for a blocked card. The date is set in both
    // cases.
    copy.setBlocked(reason != 0);
    copy.setBlockDate(date);
  });
  if (!written) return handleError(Error::WriteDataFile3);
  Protocol::sendOk(m_host, Protocol::BlockOK);
}

// Needs no card, so it works with an empty field.
void Service::handleGetVersionCmd(const Packet&) {
  log(Log::Info, "Received command 'Get Version'.");
  Protocol::sendVersionResp(m_host, Version);
}

void Service::handleBuzzerCmd(const Packet& packet) {
  log(Log::Info, "Received command 'Beep Buzzer'.");
  int kind = 0;
  if (!Protocol::readBuzzerCmd(packet, kind)) return handleError(Error::CommandWrongSize);
  // Kind 0 gives the OK sound and every other value the error sound. Success sends no response
  // beyond the ACK.
  if (kind == 0)
    m_manager.beepOK();
  else
    m_manager.beepError();
}

void Service::handleFormatCmd(const Packet&) {
  log(Log::Info, "Received command 'Format'.");
  // The current card serves only as proof that one is present; its contents are not used for the
  // new one.
  if (!currentCard()) return handleError(Error::CardNotFound);
  const auto created = m_manager.createCard(Card::TemplateName, false, {});
  if (!created) return handleError(Error::CreateApplication);
  // The newly created record replaces the old one, so the next command does not act on data from
  // before the format.
  setCurrentCard(std::make_shared<Card>(*created));
  Protocol::sendOk(m_host, Protocol::FormatOK);
}

}  // namespace IPC::TCP

#pragma once
// A write is made only over the card its data were read from (CardRules.h): planned on an older
// reading of the card (another device wrote it since), it is refused "the card changed since it
// was read: read it again" before anything changes, never answered done, and never with another
// answer; data that are wrong are refused for what is wrong, whatever state of the card they were
// read from.

#include "tests/cards/CardRules/GivenBack.h"

namespace CardRules {

// The data of `path` made by another device from its own reading: each new log entry (or the
// layout's log head) made that device's (Layout::anotherDevice).
inline VariantMap byAnotherDevice(const Layout& layout, const WritePath& path, const VariantMap& read) {
  VariantMap data = path.change(read);
  if (!layout.anotherDevice) return data;
  for (const std::string& array : layout.logArrays)
    if (!(data.get(array) == read.get(array)))
      for (unsigned i = 0; i < data.get(array + "/_size").toUInt(); ++i) {
        const std::string group = array + "/" + std::to_string(i);
        VariantMap entry = data.get(group).toMap();
        layout.anotherDevice(entry);
        data.erase(group);
        data.set(group, Variant(entry));
      }
  if (!layout.logHead.empty()) {
    const std::string head = layout.logHead.back();
    VariantMap entry = data.get(head).toMap();
    layout.anotherDevice(entry);
    data.erase(head);
    data.set(head, Variant(entry));
  }
  return data;
}

// The answer a refusal for a card that changed since it was read gives.
inline bool saysChanged(const std::string& error) {
  return error.find("the card changed since it was read: read it again") != std::string::npos;
}

// Another device's `path`, each time made by a reader of its own from its own reading: the
// error of the first that failed, else "".
inline std::string CardWriteRules::anotherDeviceWrites(const WritePath& path, unsigned times) {
  std::string error;
  for (unsigned n = 0; n < times && error.empty(); ++n) {
    m_rig.activate();
    auto device = newReader();
    const auto now = readWith(*device, &error);
    if (now && !device->write(byAnotherDevice(layout(), path, *now))) error = device->error().what();
  }
  return error;
}

// `data` written by a new reader of the card in the field, which has not read it.
inline CardWriteRules::LateWrite CardWriteRules::writeUnread(const VariantMap& data) {
  const Rig::State card = m_rig.card().state();
  const Ledgers ledgersBefore = ledgers();
  LateWrite late;
  late.reader = newReader();
  m_rig.clearJournals();
  late.written = late.reader->write(data) != nullptr;
  late.error = late.written ? "" : late.reader->error().what();
  late.kept = changesSent() == 0 && m_rig.card().holds(*card) && ledgers() == ledgersBefore;
  return late;
}

// A host read the card, which left and was written by another device (the layout's first path
// that adds to a log but the host's own, else the host's, its new entries the other device's),
// and came back: the host's write, its data given back as it read them, is refused before
// anything changes, saying the card changed since it was read, and with no other answer (not the
// counter's value as the data's fault, not a retry's); the card and the SAMs stay as the other
// device left them. Read again, the same reader makes the path over the card as it is. The same
// data with a value its field cannot hold are refused for that value, the data being checked
// whole before they are judged against the card.
TEST_P(CardWriteRules, AWriteReadFromAnotherStateOfTheCardIsRefused) {
  if (!applicable(Rule::ReadFromThisCard)) GTEST_SKIP() << m_skipReason;
  if (layout().logArrays.empty() && layout().logHead.empty()) GTEST_SKIP() << "the layout keeps no log";
  if (layout().family != Family::DESFire) GTEST_SKIP() << "a ticket keeps no log a write gives back";
  VariantMap issued;
  readerAfterRead(issued);
  // Whether a path adds to a log, and the other device's data of it.
  const auto addsToALog = [&](const WritePath& path) {
    if (path.isCreate()) return false;
    const VariantMap changed = path.change(issued);
    for (const std::string& key : layout().logArrays)
      if (!(changed.get(key) == issued.get(key))) return true;
    for (const std::string& key : layout().logHead)
      if (!(changed.get(key) == issued.get(key))) return true;
    return false;
  };
  const auto otherThan = [&](const WritePath& path) -> const WritePath* {
    const WritePath* same = nullptr;
    for (const WritePath& candidate : layout().writes)
      if (addsToALog(candidate)) {
        if (candidate.name != path.name) return &candidate;
        same = &candidate;
      }
    return same;
  };
  bool any = false;
  for (const WritePath& path : layout().writes) {
    if (path.isCreate()) continue;
    const WritePath* other = otherThan(path);
    if (!other) continue;
    any = true;
    const std::string where = path.name + ", planned before another device's " + other->name;
    VariantMap read;
    readerAfterRead(read);
    const VariantMap data = givenBack(layout().logArrays, read, path.change(read));
    if (const std::string error = anotherDeviceWrites(*other, 1); !error.empty()) {
      check(false, where, "the other device's write fails", error);
      continue;
    }
    m_rig.activate();
    const Rig::Snapshot stale = m_rig.snapshot();
    const auto [reader, written, error, kept] = writeUnread(data);
    const bool named = saysChanged(error);
    std::string outcome = written ? "written" : named ? "refused" : "refused otherwise";
    if (!kept) outcome += ", card or SAM changed";
    // The next request: the card read again, the path made over it.
    const auto readAgain = written ? std::nullopt : readWith(*reader);
    const bool madeAfter = readAgain && reader->write(path.change(*readAgain)) != nullptr;
    if (!written && !madeAfter) outcome += ", not made once read again";
    check(!written && named && kept && madeAfter, where, outcome,
          error + (madeAfter || written ? "" : "; read again: " + reader->error().what()));
    // A value no field of its kind holds, anywhere in the data: refused for it. (A key the path
    // does not take, whose change is refused on the card the data were read from, is judged
    // against the card.)
    for (const std::string& key : fieldKeys(data)) {
      const Variant bad = refused(data[key]);
      if (bad.isNull()) continue;
      {
        VariantMap read, changedOne;
        auto onItsCard = readerAfterRead(read);
        changedOne = path.change(read);
        changedOne.set(key, changed(changedOne[key]));
        if (!onItsCard->write(changedOne) && names(onItsCard->error().what(), key)) continue;
      }
      VariantMap wrong = data;
      wrong.set(key, bad);
      m_rig.restore(stale);
      auto checker = newReader();
      m_rig.clearJournals();
      const bool done = checker->write(wrong) != nullptr;
      const std::string refusal = done ? "" : checker->error().what();
      const bool forTheValue = !done && names(refusal, key) && !saysChanged(refusal);
      const size_t changes = changesSent();
      check(forTheValue && changes == 0, where + ", " + key + " " + bad.toString(),
            std::string(done                    ? "written"
                        : saysChanged(refusal) ? "refused as a card that changed"
                        : forTheValue          ? "refused"
                                               : "refused without naming it") +
                (changes == 0 ? "" : ", card changed"),
            refusal);
    }
  }
  if (!any) GTEST_SKIP() << "no write adds to a log";
  report(Rule::ReadFromThisCard);
}

// A write planned before another device's sales (1, 2, 5 and 12 of them, the layout's first write
// made by that device, each from a reading of its own) is refused "the card changed since it was
// read" before anything changes, whatever shape its data take: what the sale changes with its new
// entries only, the record as read with them, or with the logs read given back. The card's
// counter never goes back, nor is the other device's sale undone. Data that do not name the
// counter are judged as the card is, and a shape the layout does not take (its values only with
// others) is refused on any card: no row.
TEST_P(CardWriteRules, AWritePlannedBeforeAnotherDevicesSalesNeverMovesTheCounterBack) {
  if (!applicable(Rule::ReadFromThisCard)) GTEST_SKIP() << m_skipReason;
  if (layout().counter.empty()) GTEST_SKIP() << "the layout keeps no counter that moves one way";
  const auto sale = std::find_if(layout().writes.begin(), layout().writes.end(),
                                 [](const WritePath& path) { return !path.isCreate(); });
  if (sale == layout().writes.end()) GTEST_SKIP() << "no write";
  const std::pair<const char*, std::function<VariantMap(const VariantMap&)>> shapes[] = {
      {"what it changes", [&](const VariantMap& read) { return changesOnly(read, sale->change(read)); }},
      {"the record as read", [&](const VariantMap& read) { return sale->change(read); }},
      {"the logs read given back",
       [&](const VariantMap& read) { return givenBack(layout().logArrays, read, sale->change(read)); }}};
  const std::string& counter = layout().counter;
  for (const auto& [shape, dataOf] : shapes) {
    // A shape the layout takes, on the card its data were read from.
    {
      VariantMap read;
      auto reader = readerAfterRead(read);
      const VariantMap data = dataOf(read);
      if (!data.exists(counter) || !reader->write(data)) continue;
    }
    for (const unsigned sales : {1u, 2u, 5u, 12u}) {
      const std::string where = sale->name + ", " + shape + ", planned before " + std::to_string(sales) +
                                " of another device's";
      VariantMap read;
      readerAfterRead(read);
      const VariantMap data = dataOf(read);
      std::string error = anotherDeviceWrites(*sale, sales);
      const auto cardNow = error.empty() ? readAtNextTap(&error) : std::nullopt;
      if (!cardNow) {
        check(false, where, "the other device's sales fail", error);
        continue;
      }
      m_rig.activate();
      const auto [reader, written, refusal, kept] = writeUnread(data);
      error = refusal;
      const auto after = readAtNextTap();
      const bool counterKept = after && after->get(counter) == cardNow->get(counter);
      std::string outcome = written ? "done" : saysChanged(error) ? "refused" : "refused otherwise";
      if (!kept) outcome += ", card or SAM changed";
      if (!counterKept)
        outcome += ", " + counter + " " + (after ? after->get(counter).toString() : "unread") + " where " +
                   cardNow->get(counter).toString();
      check(!written && saysChanged(error) && kept && counterKept, where, outcome, error);
    }
  }
  report(Rule::ReadFromThisCard);
}

}  // namespace CardRules

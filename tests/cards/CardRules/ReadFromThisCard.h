#pragma once
// A write is made only over the card its data were read from (CardRules.h).

#include "tests/cards/CardRules/GivenBack.h"

namespace CardRules {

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
  const auto byAnotherDevice = [&](const WritePath& path, const VariantMap& read) {
    VariantMap data = path.change(read);
    if (!layout().anotherDevice) return data;
    for (const std::string& array : layout().logArrays)
      if (!(data.get(array) == read.get(array)))
        for (unsigned i = 0; i < data.get(array + "/_size").toUInt(); ++i) {
          const std::string group = array + "/" + std::to_string(i);
          VariantMap entry = data.get(group).toMap();
          layout().anotherDevice(entry);
          data.erase(group);
          data.set(group, Variant(entry));
        }
    if (!layout().logHead.empty()) {
      const std::string head = layout().logHead.back();
      VariantMap entry = data.get(head).toMap();
      layout().anotherDevice(entry);
      data.erase(head);
      data.set(head, Variant(entry));
    }
    return data;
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
    std::string error;
    m_rig.activate();
    auto device = newReader();
    const auto now = readWith(*device, &error);
    if (now && !device->write(byAnotherDevice(*other, *now))) error = device->error().what();
    if (!error.empty()) {
      check(false, where, "the other device's write fails", error);
      continue;
    }
    const auto cardNow = readAtNextTap(&error);
    m_rig.activate();
    const Rig::State card = m_rig.card().state();
    const Ledgers ledgersBefore = ledgers();
    auto reader = newReader();
    m_rig.clearJournals();
    const bool written = reader->write(data) != nullptr;
    error = written ? "" : reader->error().what();
    // Named as changed, or by a value the card holds otherwise than the data give (a counter
    // that moves one way refuses going back).
    bool named = error.find("the card changed since it was read: read it again") != std::string::npos;
    for (const auto& [key, value] : data)
      named = named || (!inLogArray(key) && cardNow && !(cardNow->get(key) == value) && names(error, key));
    const bool kept = changesSent() == 0 && m_rig.card().holds(*card) && ledgers() == ledgersBefore;
    std::string outcome = written ? "written" : named ? "refused" : "refused otherwise";
    if (!kept) outcome += ", card or SAM changed";
    // The next request: the card read again, the path made over it.
    const auto readAgain = written ? std::nullopt : readWith(*reader);
    const bool madeAfter = readAgain && reader->write(path.change(*readAgain)) != nullptr;
    if (!written && !madeAfter) outcome += ", not made once read again";
    check(!written && named && kept && madeAfter, where, outcome,
          error + (madeAfter || written ? "" : "; read again: " + reader->error().what()));
  }
  if (!any) GTEST_SKIP() << "no write adds to a log";
  report(Rule::ReadFromThisCard);
}

}  // namespace CardRules

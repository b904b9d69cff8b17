#pragma once
// What each operation costs on the air (CardRules.h): the card and SAM exchanges of the layout's
// read at a new tap, of each write shape through the tap's reader that read the card (the data as
// the path gives them, and with the logs read given back), of its first write by a reader that has
// not read the card, and of each create, counted from the models' journals and pinned in the
// layout's description (Layout::exchanges): a row fails when an exchange is added or dropped.

#include "tests/cards/CardRules/GivenBack.h"

namespace CardRules {

TEST_P(CardWriteRules, EachOperationCostsTheExchangesPinned) {
  if (!applicable(Rule::Exchanges)) GTEST_SKIP() << m_skipReason;
  std::set<std::string> rows;
  // Runs `operation` from a journal just cleared, and compares what it cost with the pin.
  const auto row = [&](const std::string& where, RFID::CardReader& reader,
                       const std::function<std::shared_ptr<RFID::Card>()>& operation) {
    rows.insert(where);
    m_rig.clearJournals();
    const bool done = operation() != nullptr;
    const size_t card = m_rig.cardCommands().size(), sam = m_rig.samExchanges();
    const auto pinned = layout().exchanges.find(where);
    const std::string cost = std::to_string(card) + " card, " + std::to_string(sam) + " SAM exchanges";
    if (!done)
      check(false, where, "failed", reader.error().what());
    else if (pinned == layout().exchanges.end())
      check(false, where, "not pinned", cost);
    else
      check(pinned->second == std::make_pair(card, sam), where, cost,
            "pinned " + std::to_string(pinned->second.first) + " card, " + std::to_string(pinned->second.second) +
                " SAM exchanges");
  };
  {
    m_rig.restore(m_issued);
    auto reader = newReader();
    row("read", *reader, [&] { return reader->read(layout().usageLogs, layout().topupLogs); });
  }
  const WritePath* first = nullptr;
  for (const WritePath& path : layout().writes) {
    VariantMap read;
    if (path.isCreate()) {
      auto reader = readerFor(path, read);
      row(path.name, *reader, [&] { return perform(*reader, path, read); });
      continue;
    }
    if (!first) first = &path;
    auto reader = readerFor(path, read);
    row(path.name, *reader, [&] { return reader->write(path.change(read)); });
    const VariantMap given = givenBack(layout().logArrays, read, path.change(read));
    if (!(given == path.change(read))) {
      reader = readerFor(path, read);
      row(path.name + ", the logs read given back", *reader, [&] { return reader->write(given); });
    }
  }
  if (first) {
    VariantMap read;
    readerFor(*first, read);
    m_rig.activate();
    auto reader = newReader();
    row(first->name + " by a reader that has not read the card", *reader,
        [&] { return reader->write(first->change(read)); });
  }
  for (const auto& [where, cost] : layout().exchanges)
    if (!rows.count(where)) check(false, where, "pinned, no such row");
  report(Rule::Exchanges);
}

}  // namespace CardRules

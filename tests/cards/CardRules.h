#pragma once
// The rules every card write keeps, one table per rule, run against every layout that writes,
// on the card and SAM models:
//   1 writing back the record just read changes nothing and spends nothing, and no write sends
//     bytes the card holds already;
//   2 what a write gave is what the next read returns, on the same reader and on a new one;
//   3 every field a write changes is on the card afterwards, or the write fails naming it;
//   4 a failed write (a refused value, a card or SAM error or a lost command at any step)
//     changes nothing;
//   5 a write torn at any of its card-changing commands leaves the old or the new record,
//     and the next write succeeds (a create broken off may leave the card refused instead,
//     never a record of neither, and the next create completes it);
//   6 a command whose answer was lost is never applied twice, a create made again finds the
//     card made, and a result a reader keeps of an unconfirmed write goes to no other write;
//   7 a layout finds its SAM by kind, whatever the order of the device's SAMs;
//   8 logs grow only by the entries that are new;
//   9 the record a read answers, given back through the JSON form of the front ends, is taken:
//     written back it changes nothing, changed it is written as the record itself, and a create
//     given it makes a card that reads the same.
//
// A layout joins with a `CardRules::Layout`: its template name, how to issue one of its cards
// on the models (`issue`), what a read asks for, its write paths and the rows it cannot have
// (`notApplicable`, with the reason). A group of layouts instantiates the suite in a test
// program of its own:
//   INSTANTIATE_TEST_SUITE_P(Maker, CardWriteRules, ::testing::ValuesIn(makerLayouts()),
//                            CardRules::layoutName);
// Each rule's test prints the layout's outcome table when a row fails. Every row shows its
// outcome, classified from what it observed (the result reported, what the card and the SAMs
// hold after it, what the next tap did); a known fault marks its rows with the outcome they
// show today, and any other outcome fails the row (RuleMarks.h).
//
// The parts, in CardRules/: the models (Models.h), a layout's description (Layout.h), the suite's
// fixture (Suite.h), and the rows by family: what a write leaves (Records.h), cuts and tears
// (Cuts.h), creates (Creates.h), a host's record given back (GivenBack.h), and a write made only
// over the card its data were read from (ReadFromThisCard.h), and what each operation costs on
// the air (Exchanges.h).

#include "tests/cards/CardRules/Records.h"
#include "tests/cards/CardRules/Cuts.h"
#include "tests/cards/CardRules/GivenBack.h"
#include "tests/cards/CardRules/ReadFromThisCard.h"
#include "tests/cards/CardRules/Exchanges.h"

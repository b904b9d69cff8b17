/*
 * Exercises a tree of named nodes whose leaves read and write through callbacks and are addressed
 * by slash-separated paths. The tests build trees with operator[], insert() or a Children map,
 * using constant() and Probe as value sources. Reading takes two steps: update() runs the getters,
 * and get() returns the value kept from the last update() or set() without calling them again.
 * set() passes values down to the setters and then reads back. Change notices travel the other
 * way, from a node up to the root.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/LambdaTree.h"
#include "core/Signal.h"

using LinuxLib::LambdaTree;
using LinuxLib::Signal;
using Json = LambdaTree::Json;
using Paths = std::vector<std::string>;

namespace {
namespace lambda_tree_test {

LambdaTree::Getter constant(Json value) {
  return [value] { return LambdaTree::Result{true, value}; };
}

// A getter that counts its calls and throws on demand.
struct Probe {
  // Counted before the throw, so failed reads count too. The getter returns this number, which
  // shows which read a kept value came from.
  int reads = 0;
  bool fail = false;
  LambdaTree::Getter getter() {
    // The getter holds the address of this Probe, so the Probe must stay in place for as long as a
    // tree, or a copy of that tree, may call it.
    return [this] {
      ++reads;
      if (fail) throw std::runtime_error("sensor gone");
      return LambdaTree::Result{true, reads};
    };
  }
};

TEST(LambdaTree, EmptyRoot) {
  const LambdaTree root;
  EXPECT_EQ(root.size(), 0u);
  // The empty path and "/" both name the root itself, so they exist even without children.
  EXPECT_TRUE(root.topicExists(""));
  EXPECT_TRUE(root.topicExists("/"));
  EXPECT_FALSE(root.topicExists("a"));
  EXPECT_EQ(root.topicDump("", LambdaTree::Get), Paths{""});
  EXPECT_TRUE(root.get("").is_null());
}

TEST(LambdaTree, TopicDumpListsChildrenBeforeTheirNode) {
  LambdaTree root;
  root["a"] = LambdaTree(constant(1));
  root["b"] = LambdaTree(constant(2), [](const Json&) { return LambdaTree::Result{true, nullptr}; });
  // Paths are relative to the node asked: b is "b" from the root and "" from itself. The root is
  // missing here because a child assigned through operator[] does not make its parent settable,
  // whereas the Children constructor and insert() do.
  EXPECT_EQ(root.topicDump("", LambdaTree::Set), Paths{"b"});
  EXPECT_EQ(root.topicDump("", LambdaTree::Get), (Paths{"a", "b", ""}));
  EXPECT_EQ(root.topicDump("b", LambdaTree::Set), Paths{""});

  // A group built from its children offers what they offer.
  const LambdaTree group(LambdaTree::Children{{"a", root.at("a")}, {"b", root.at("b")}});
  EXPECT_EQ(group.topicDump("", LambdaTree::Set), (Paths{"b", ""}));
  EXPECT_EQ(group.topicDump("a", LambdaTree::Monitor), Paths{});
}

TEST(LambdaTree, TargetResolvesPaths) {
  LambdaTree root;
  root["a"]["b"] = LambdaTree(constant(1));
  // Slashes at either end are ignored. Comparing addresses proves that the node itself is returned
  // and not a copy.
  EXPECT_EQ(&root.target("/a/b/"), &root.at("a").at("b"));
  EXPECT_EQ(&root.target(""), &root);
  EXPECT_EQ(&root.at(""), &root);
  EXPECT_EQ(&root[""], &root);
  try {
    // The walk gets as far as a, so the message names a and the rest of the path. In the next case
    // nothing resolves, so it names the given start "base" and the whole path.
    root.target("a/x");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LambdaTree::Target failed from a to x");
  }
  try {
    root.target("q/r", "base");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LambdaTree::Target failed from base to q/r");
  }
  // at() reports a missing child as std::map does, while the path functions throw
  // std::runtime_error.
  EXPECT_THROW(root.at("missing"), std::out_of_range);
  EXPECT_THROW(root.update("nowhere"), std::runtime_error);
}

TEST(LambdaTree, ChildrenBehaveLikeAMap) {
  LambdaTree root;
  auto [position, added] = root.insert("s", LambdaTree(constant(1), [](const Json&) {
                                         return LambdaTree::Result{true, nullptr};
                                       }));
  EXPECT_TRUE(added);
  EXPECT_EQ(position->first, "s");
  // A taken name is left alone: the node keeps its setter, which the next check sees in the Set
  // list.
  EXPECT_FALSE(root.insert("s", LambdaTree()).second);
  EXPECT_EQ(root.topicDump("", LambdaTree::Set), (Paths{"s", ""}));
  // Naming a missing child is enough to create it.
  root["t"];
  EXPECT_EQ(root.size(), 2u);
  EXPECT_NE(root.find("t"), root.end());
  EXPECT_EQ(root.erase("t"), 1u);
  EXPECT_EQ(root.erase("t"), 0u);
  root.erase(root.begin());
  EXPECT_EQ(root.size(), 0u);
}

TEST(LambdaTree, UpdateReadsGettersAndReportsFailures) {
  Probe a, b, c;
  LambdaTree root;
  root["g"]["a"] = LambdaTree(a.getter());
  root["g"]["b"] = LambdaTree(b.getter());
  root["g"]["c"] = LambdaTree(c.getter());
  EXPECT_TRUE(root.update("").empty());
  EXPECT_EQ(root.get(""), Json::parse(R"({"g":{"a":1,"b":1,"c":1}})"));
  EXPECT_EQ(root.get("g/b"), 1);

  b.fail = true;
  // A failed read does not stop the others: c is read a second time. The error is filed under the
  // full path from root, not from g, and the old value of b becomes null.
  const LambdaTree::Errors errors = root.update("g");
  EXPECT_EQ(errors, (LambdaTree::Errors{{"g/b", Json{{"exception", "sensor gone"}}}}));
  EXPECT_TRUE(root.get("g/b").is_null());
  EXPECT_EQ(c.reads, 2);

  // Children are read in name order, so a is read a third time, b fails and c stays at two reads.
  root.setAbortOnError(true);
  EXPECT_EQ(root.update("/g/").size(), 1u);
  EXPECT_EQ(a.reads, 3);
  EXPECT_EQ(c.reads, 2);

  // Only the addressed child is read.
  b.fail = false;
  EXPECT_TRUE(root.update("g/b").empty());
  EXPECT_EQ(a.reads, 3);
  // The value is 4 because b has counted four reads, two of them failed.
  EXPECT_EQ(root.get("g/b"), 4);
}

TEST(LambdaTree, AnExplicitAbortFlagIsKept) {
  Probe first, second;
  // The explicit false outlasts setAbortOnError(true) on the parent, so the second child is still
  // read after the first one fails.
  LambdaTree inner(
      LambdaTree::Children{{"1", LambdaTree(first.getter())}, {"2", LambdaTree(second.getter())}}, false);
  LambdaTree root;
  root.insert("inner", inner);
  root.setAbortOnError(true);
  first.fail = true;
  EXPECT_EQ(root.update("").size(), 1u);
  EXPECT_EQ(second.reads, 1);

  LambdaTree aborting(
      LambdaTree::Children{{"1", LambdaTree(first.getter())}, {"2", LambdaTree(second.getter())}}, true);
  // With true, the failure of "1" ends the update before "2", whose count stays at 1.
  aborting.update("");
  EXPECT_EQ(second.reads, 1);
}

TEST(LambdaTree, OtherExceptionsPassThrough) {
  LambdaTree root;
  // A thrown int has no what() text to file as an error, so it reaches the caller.
  root["x"] = LambdaTree([]() -> LambdaTree::Result { throw 42; });
  EXPECT_THROW(root.update(""), int);
}

TEST(LambdaTree, SetWritesThroughSettersThenReads) {
  Json stored = 0;
  std::vector<Json> received;
  // Records each value it is offered, including those it refuses, but changes stored only when it
  // accepts. A Result with false carries the reason back to the caller of set().
  LambdaTree::Setter setter = [&](const Json& value) {
    received.push_back(value);
    if (value.is_string()) return LambdaTree::Result{false, Json{{"reason", "numbers only"}}};
    stored = value;
    return LambdaTree::Result{true, nullptr};
  };
  LambdaTree root;
  root["dev"]["level"] = LambdaTree([&] { return LambdaTree::Result{true, stored}; }, setter);
  root["dev"]["name"] = LambdaTree(constant("reader"));

  // Each member of the object goes to the child of the same name, so level receives 5 and name is
  // neither written nor read.
  EXPECT_TRUE(root.set("", Json{{"dev", {{"level", 5}}}}).empty());
  EXPECT_EQ(root.get("dev/level"), 5);
  EXPECT_EQ(root.get("dev"), (Json{{"level", 5}}));  // only the written member took part

  EXPECT_TRUE(root.set("dev/level", 6).empty());
  EXPECT_EQ(received.back(), 6);

  // A path below a leaf reaches into its value's members and is handed on nested.
  EXPECT_THROW(root.set("dev/level/x/y", 7), std::runtime_error);
  root.set("dev/level", Json::parse(R"({"x":{"y":1}})"));
  EXPECT_TRUE(root.set("dev/level/x/y", 7).empty());
  EXPECT_EQ(received.back(), Json::parse(R"({"x":{"y":7}})"));

  EXPECT_EQ(root.set("dev/level", "high"),
            (LambdaTree::Errors{{"dev/level", Json{{"reason", "numbers only"}}}}));
  EXPECT_EQ(root.get("dev/level"), Json::parse(R"({"x":{"y":7}})"));
}

TEST(LambdaTree, ObjectValuesBecomeChildren) {
  LambdaTree root;
  root["info"] = LambdaTree(constant(Json::parse(R"({"model":"TWN","slots":[1,2]})")));
  // The children come from the value, so they do not exist until the first update() has read it.
  // Array elements are named by index, so slots/1 is 2.
  EXPECT_FALSE(root.topicExists("info/model"));
  root.update("");
  EXPECT_TRUE(root.topicExists("info/slots/1"));
  EXPECT_EQ(root.get("info/slots/1"), 2);
  EXPECT_EQ(root.topicDump("info", LambdaTree::Get), (Paths{"model", "slots/0", "slots/1", "slots", ""}));
  EXPECT_TRUE(root.update("info/model").empty());

  LambdaTree value(LambdaTree::Get, Json::parse(R"({"a":[true]})"));
  EXPECT_EQ(value.get("a/0"), true);
  // This tree was built from a value and not from a getter, so it can be read but not updated.
  EXPECT_THROW(value.update(""), std::runtime_error);
}

TEST(LambdaTree, ChangesReachListenersUpToTheRoot) {
  std::vector<std::string> calls;
  LambdaTree root;
  root["a"]["leaf"] = LambdaTree(constant(1));
  root.connect("", [&] { calls.push_back("root"); });
  root.connect("a", [&] { calls.push_back("a"); });
  const unsigned first = root.connect("a/leaf", [&] { calls.push_back("leaf1"); });
  const unsigned second = root.connect("a/leaf", [&] { calls.push_back("leaf2"); });
  // Listener numbers count from 1 on each node: this is the third connect() on the tree but the
  // first on this leaf.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  root.target("a/leaf").changed();
  EXPECT_EQ(calls, (std::vector<std::string>{"leaf1", "leaf2", "a", "root"}));

  EXPECT_TRUE(root.disconnect("a/leaf", first));
  EXPECT_FALSE(root.disconnect("a/leaf", first));
  calls.clear();
  // Notices go up and never down, so leaf2 stays silent although it is still connected.
  root.target("a").changed();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "root"}));
}

TEST(LambdaTree, WatchedSignalsFollowCopiesMovesAndDestruction) {
  // Declared before the trees so that it is destroyed after them, as they watch it by address.
  Signal<> signal;
  std::vector<std::string> calls;
  LambdaTree original;
  original["v"] = LambdaTree(constant(1), &signal);
  original.connect("", [&] { calls.push_back("original"); });
  signal.emit();
  EXPECT_EQ(calls, std::vector<std::string>{"original"});

  {
    LambdaTree copy = original;
    copy.connect("", [&] { calls.push_back("copy"); });
    calls.clear();
    signal.emit();
    // The copy took the listeners along with the watching leaf.
    EXPECT_EQ(calls, (std::vector<std::string>{"original", "original", "copy"}));
  }
  calls.clear();
  // The destroyed copy must have stopped watching, or this would call into a dead tree.
  signal.emit();
  EXPECT_EQ(calls, std::vector<std::string>{"original"});

  LambdaTree moved = std::move(original);
  calls.clear();
  // Exactly one call shows that the move neither lost the connection nor left a second one behind.
  signal.emit();
  EXPECT_EQ(calls, std::vector<std::string>{"original"});  // the listener moved with the contents
  EXPECT_EQ(moved.topicDump("", LambdaTree::Monitor), Paths{"v"});

  LambdaTree other;
  // The signal arrives at the leaf but the listener sits on the root, so the link between them
  // must hold after the swap too.
  other.swap(moved);
  calls.clear();
  signal.emit();
  EXPECT_EQ(calls, std::vector<std::string>{"original"});
}

}  // namespace lambda_tree_test
}  // namespace

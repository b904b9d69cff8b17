#pragma once
// A tree of named nodes, addressed by "/" paths, through which a program exposes values to
// remote readers and writers: a leaf reads its value through a getter, may accept one
// through a setter, may watch a signal that says its value changed, and caches the last
// value read as JSON. Takes no lock: its owner serialises access.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/Signal.h"

namespace LinuxLib {

class LambdaTree {
 public:
  using Json = nlohmann::json;
  using Result = std::pair<bool, Json>;
  using Getter = std::function<Result()>;
  using Setter = std::function<Result(const Json&)>;
  using Listener = std::function<void()>;
  using Children = std::map<std::string, LambdaTree>;
  using iterator = Children::iterator;
  using const_iterator = Children::const_iterator;
  // Node path (from the node the operation started at) to the answer of its failed getter
  // or setter.
  using Errors = std::map<std::string, Json>;

  enum Ability : unsigned char { Get = 1, Set = 2, Monitor = 4 };

  struct NewValue {
    bool writing = false;
    const Json* value = nullptr;
  };

  // An empty group.
  LambdaTree();
  explicit LambdaTree(Getter getter);
  LambdaTree(Getter getter, Setter setter);
  LambdaTree(Getter getter, Signal<>* signal);
  LambdaTree(Getter getter, Setter setter, Signal<>* signal);
  // A group of copies of the children; it offers get and whatever they offer.
  explicit LambdaTree(const Children& children);
  LambdaTree(const Children& children, bool abortOnError);
  // A node holding json; objects and arrays become children by member name or index.
  LambdaTree(unsigned char abilities, const Json& json);

  LambdaTree(const LambdaTree& other);
  LambdaTree(LambdaTree&& other) noexcept;
  // Exchanges contents with a copy of (or the moved) source; each node keeps its parent.
  LambdaTree& operator=(LambdaTree other) noexcept;
  // Exchanges everything, parents included.
  void swap(LambdaTree& other) noexcept;
  ~LambdaTree();

  iterator begin() { return m_children.begin(); }
  iterator end() { return m_children.end(); }
  const_iterator begin() const { return m_children.begin(); }
  const_iterator end() const { return m_children.end(); }
  std::size_t size() const { return m_children.size(); }
  iterator find(const std::string& key) { return m_children.find(key); }
  const_iterator find(const std::string& key) const { return m_children.find(key); }
  // The empty key is the node itself; a missing key raises std::out_of_range.
  LambdaTree& at(const std::string& key);
  const LambdaTree& at(const std::string& key) const;
  // The empty key is the node itself; a missing child is added as an empty group.
  LambdaTree& operator[](const std::string& key);
  // Adds a copy when the key is new; the node's abilities join this node's in any case.
  std::pair<iterator, bool> insert(const std::string& key, const LambdaTree& node);
  std::size_t erase(const std::string& key) { return m_children.erase(key); }
  iterator erase(const_iterator position) { return m_children.erase(position); }
  iterator erase(const_iterator first, const_iterator last) { return m_children.erase(first, last); }

  // Paths lose one leading and one trailing "/"; the empty path is the node itself. A path
  // that leads to no node raises std::runtime_error naming the base and the path left.
  LambdaTree& target(const std::string& path, const std::string& base = "");
  const LambdaTree& target(const std::string& path, const std::string& base = "") const;
  bool topicExists(const std::string& path) const;
  // The cached value of the node at the path; no getter runs.
  Json get(const std::string& path) const { return target(path).m_value; }
  // Re-reads the getters at and below the path and caches their values.
  Errors update(const std::string& path);
  // Writes the value through the setters at and below the path, then re-reads them.
  Errors set(const std::string& path, const Json& value);

  // Listeners run when the node or a node below it changed. Ids count up from 1 per node.
  unsigned int connect(const std::string& path, const Listener& listener);
  bool disconnect(const std::string& path, unsigned int id);
  // Calls this node's listeners, then those of each ancestor up to the root.
  void changed();

  // Paths, relative to the node at path, of the nodes below it sharing a bit with ability:
  // depth first, children in key order, each node after its children; the node itself is "".
  std::vector<std::string> topicDump(const std::string& path, unsigned char ability) const;
  // Sets the flag here and on every node below whose flag was not given explicitly.
  void setAbortOnError(bool flag);

 private:
  enum class Kind { Group = 0, Function = 1, JsonContainer = 2, JsonLeaf = 3 };

  LambdaTree(Kind kind, unsigned char abilities);
  const LambdaTree* locate(std::string path, std::string& base, std::string& left) const;
  void refresh(Json& result, NewValue value, const std::string& path, const std::string& left,
               Errors& errors);
  void refreshGroup(Json& result, NewValue value, const std::string& path, const std::string& left,
                    Errors& errors);
  void refreshFunction(Json& result, NewValue value, const std::string& path, const std::string& left,
                       Errors& errors);
  void buildChildren(const Json& json);
  void propagateAbort(bool flag);
  void adoptChildren();
  void watch(Signal<>* signal);
  void rewatch();
  void exchangeContents(LambdaTree& other) noexcept;
  void dump(const std::string& path, unsigned char ability, std::vector<std::string>& out) const;

  Children m_children;
  Getter m_getter;
  Setter m_setter;
  Json m_value;
  Kind m_kind = Kind::Group;
  unsigned char m_abilities = Get;
  bool m_abortOnError = false;
  bool m_abortSet = false;
  LambdaTree* m_parent = nullptr;
  Signal<>* m_signal = nullptr;
  int m_connection = 0;
  unsigned int m_lastListenerId = 0;
  std::map<unsigned int, Listener> m_listeners;
};

}  // namespace LinuxLib

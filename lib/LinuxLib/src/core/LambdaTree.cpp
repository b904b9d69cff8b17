#include "core/LambdaTree.h"

#include <stdexcept>

#include "core/String.h"
#include "core/Utils.h"

namespace LinuxLib {

namespace {

std::string trimmed(std::string path) {
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The first part of a path and what is left after it.
std::pair<std::string, std::string> split(const std::string& path) {
  const auto slash = path.find('/');
  if (slash == std::string::npos) return {path, ""};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Nests the value under the parts of the path, one object level each.
LambdaTree::Json wrap(const LambdaTree::Json& value, const std::string& path) {
  LambdaTree::Json wrapped = value;
  const std::vector<std::string> parts = String::tokenizeV(path, "/");
  for (auto part = parts.rbegin(); part != parts.rend(); ++part)
    wrapped = LambdaTree::Json{{*part, std::move(wrapped)}};
  return wrapped;
}

// Runs a getter or setter; a std::exception becomes a failed answer naming it.
template <typename Call>
LambdaTree::Result guarded(Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return {false, LambdaTree::Json{{"exception", e.what()}}};
  }
}

}  // namespace

LambdaTree::LambdaTree(Kind kind, unsigned char abilities) : m_kind(kind), m_abilities(abilities) {}

LambdaTree::LambdaTree() : LambdaTree(Kind::Group, Get) {}

LambdaTree::LambdaTree(Getter getter) : LambdaTree(Kind::Function, Get) {
  m_getter = std::move(getter);
}

LambdaTree::LambdaTree(Getter getter, Setter setter) : LambdaTree(Kind::Function, Get | Set) {
  m_getter = std::move(getter);
  m_setter = std::move(setter);
}

LambdaTree::LambdaTree(Getter getter, Signal<>* signal) : LambdaTree(Kind::Function, Get | Monitor) {
  m_getter = std::move(getter);
  watch(signal);
}

LambdaTree::LambdaTree(Getter getter, Setter setter, Signal<>* signal)
    : LambdaTree(Kind::Function, Get | Set | Monitor) {
  m_getter = std::move(getter);
  m_setter = std::move(setter);
  watch(signal);
}

LambdaTree::LambdaTree(const Children& children) : LambdaTree(Kind::Group, Get) {
  m_children = children;
  for (const auto& [key, child] : m_children) m_abilities |= child.m_abilities;
  adoptChildren();
}

LambdaTree::LambdaTree(const Children& children, bool abortOnError) : LambdaTree(children) {
  m_abortOnError = abortOnError;
  m_abortSet = true;
  for (auto& [key, child] : m_children) {
    child.m_abortOnError = abortOnError;
    child.propagateAbort(abortOnError);
  }
}

LambdaTree::LambdaTree(unsigned char abilities, const Json& json)
    : LambdaTree(json.is_object() || json.is_array() ? Kind::JsonContainer : Kind::JsonLeaf, abilities) {
  m_value = json;
  buildChildren(json);
}

LambdaTree::LambdaTree(const LambdaTree& other)
    : m_children(other.m_children),
      m_getter(other.m_getter),
      m_setter(other.m_setter),
      m_value(other.m_value),
      m_kind(other.m_kind),
      m_abilities(other.m_abilities),
      m_abortOnError(other.m_abortOnError),
      m_abortSet(other.m_abortSet),
      m_lastListenerId(other.m_lastListenerId),
      m_listeners(other.m_listeners) {
  adoptChildren();
  watch(other.m_signal);
}

LambdaTree::LambdaTree(LambdaTree&& other) noexcept {
  exchangeContents(other);
}

LambdaTree& LambdaTree::operator=(LambdaTree other) noexcept {
  exchangeContents(other);
  return *this;
}

void LambdaTree::swap(LambdaTree& other) noexcept {
  exchangeContents(other);
  std::swap(m_parent, other.m_parent);
}

LambdaTree::~LambdaTree() {
  if (m_signal != nullptr) m_signal->disconnect(m_connection);
}

// Everything but the parent. A watching node's slot calls the node it was connected for,
// so both nodes connect again for themselves.
void LambdaTree::exchangeContents(LambdaTree& other) noexcept {
  std::swap(m_children, other.m_children);
  std::swap(m_getter, other.m_getter);
  std::swap(m_setter, other.m_setter);
  std::swap(m_value, other.m_value);
  std::swap(m_kind, other.m_kind);
  std::swap(m_abilities, other.m_abilities);
  std::swap(m_abortOnError, other.m_abortOnError);
  std::swap(m_abortSet, other.m_abortSet);
  std::swap(m_signal, other.m_signal);
  std::swap(m_connection, other.m_connection);
  std::swap(m_lastListenerId, other.m_lastListenerId);
  std::swap(m_listeners, other.m_listeners);
  adoptChildren();
  other.adoptChildren();
  rewatch();
  other.rewatch();
}

void LambdaTree::watch(Signal<>* signal) {
  m_signal = signal;
  if (m_signal != nullptr) m_connection = m_signal->connect_member(this, &LambdaTree::changed);
}

void LambdaTree::rewatch() {
  if (m_signal == nullptr) return;
  m_signal->disconnect(m_connection);
  watch(m_signal);
}

void LambdaTree::adoptChildren() {
  for (auto& [key, child] : m_children) child.m_parent = this;
}

void LambdaTree::buildChildren(const Json& json) {
  m_children.clear();
  if (json.is_object()) {
    for (const auto& [name, member] : json.items()) m_children.emplace(name, LambdaTree(m_abilities, member));
  } else if (json.is_array()) {
    for (std::size_t i = 0; i < json.size(); ++i)
      m_children.emplace(std::to_string(i), LambdaTree(m_abilities, json[i]));
  }
  adoptChildren();
}

void LambdaTree::propagateAbort(bool flag) {
  for (auto& [key, child] : m_children) {
    if (!child.m_abortSet) child.m_abortOnError = flag;
    child.propagateAbort(flag);
  }
}

void LambdaTree::setAbortOnError(bool flag) {
  m_abortOnError = flag;
  propagateAbort(flag);
}

LambdaTree& LambdaTree::at(const std::string& key) {
  return key.empty() ? *this : m_children.at(key);
}

const LambdaTree& LambdaTree::at(const std::string& key) const {
  return key.empty() ? *this : m_children.at(key);
}

LambdaTree& LambdaTree::operator[](const std::string& key) {
  if (key.empty()) return *this;
  LambdaTree& child = m_children[key];
  child.m_parent = this;
  return child;
}

std::pair<LambdaTree::iterator, bool> LambdaTree::insert(const std::string& key, const LambdaTree& node) {
  m_abilities |= node.m_abilities;
  auto inserted = m_children.emplace(key, node);
  inserted.first->second.m_parent = this;
  return inserted;
}

const LambdaTree* LambdaTree::locate(std::string path, std::string& base, std::string& left) const {
  const LambdaTree* node = this;
  path = trimmed(path);
  while (!path.empty()) {
    auto [first, rest] = split(path);
    const auto child = node->m_children.find(first);
    if (child == node->m_children.end()) {
      left = path;
      return nullptr;
    }
    base = Utils::combinePath(base, first);
    node = &child->second;
    path = rest;
  }
  return node;
}

const LambdaTree& LambdaTree::target(const std::string& path, const std::string& base) const {
  std::string reached = base;
  std::string left;
  const LambdaTree* node = locate(path, reached, left);
  if (node == nullptr)
    throw std::runtime_error(
        String::format("LambdaTree::Target failed from %s to %s", reached.c_str(), left.c_str()));
  return *node;
}

LambdaTree& LambdaTree::target(const std::string& path, const std::string& base) {
  return const_cast<LambdaTree&>(std::as_const(*this).target(path, base));
}

bool LambdaTree::topicExists(const std::string& path) const {
  std::string base;
  std::string left;
  return locate(path, base, left) != nullptr;
}

LambdaTree::Errors LambdaTree::update(const std::string& path) {
  target(path);
  Errors errors;
  Json result;
  refresh(result, NewValue{}, "", trimmed(path), errors);
  return errors;
}

LambdaTree::Errors LambdaTree::set(const std::string& path, const Json& value) {
  target(path);
  Errors errors;
  Json result;
  refresh(result, NewValue{true, &value}, "", trimmed(path), errors);
  return errors;
}

void LambdaTree::refresh(Json& result, NewValue value, const std::string& path, const std::string& left,
                         Errors& errors) {
  switch (m_kind) {
    case Kind::Group:
      refreshGroup(result, value, path, left, errors);
      break;
    case Kind::Function:
      refreshFunction(result, value, path, left, errors);
      break;
    default:
      throw std::runtime_error("impossible node");
  }
  m_value = result;
}

void LambdaTree::refreshGroup(Json& result, NewValue value, const std::string& path, const std::string& left,
                              Errors& errors) {
  const auto [first, rest] = split(left);
  for (auto& [key, child] : m_children) {
    NewValue childValue = value;
    if (!left.empty()) {
      if (key != first) continue;
    } else if (value.writing) {
      if (!value.value->is_object() || !value.value->contains(key)) continue;
      childValue.value = &value.value->at(key);
    }
    Errors childErrors;
    child.refresh(result[key], childValue, Utils::combinePath(path, key), left.empty() ? "" : rest,
                  childErrors);
    const bool failed = !childErrors.empty();
    errors.merge(childErrors);
    if (failed && m_abortOnError) break;
  }
}

void LambdaTree::refreshFunction(Json& result, NewValue value, const std::string& path,
                                 const std::string& left, Errors& errors) {
  Result written{true, nullptr};
  if (value.writing && m_setter) {
    const Json wrapped = wrap(*value.value, left);
    written = guarded([&] { return m_setter(wrapped); });
  }
  const Result read = guarded([&] { return m_getter(); });
  if (!read.first) {
    errors[path] = read.second;
  } else if (!written.first) {
    errors[path] = written.second;
  }
  result = read.first ? read.second : Json();
  if (result.is_object() || result.is_array()) buildChildren(result);
}

unsigned int LambdaTree::connect(const std::string& path, const Listener& listener) {
  LambdaTree& node = target(path);
  node.m_listeners[++node.m_lastListenerId] = listener;
  return node.m_lastListenerId;
}

bool LambdaTree::disconnect(const std::string& path, unsigned int id) {
  return target(path).m_listeners.erase(id) > 0;
}

void LambdaTree::changed() {
  for (LambdaTree* node = this; node != nullptr; node = node->m_parent) {
    // A listener may disconnect itself: call copies.
    const auto listeners = node->m_listeners;
    for (const auto& [id, listener] : listeners) listener();
  }
}

std::vector<std::string> LambdaTree::topicDump(const std::string& path, unsigned char ability) const {
  std::vector<std::string> out;
  target(path).dump("", ability, out);
  return out;
}

void LambdaTree::dump(const std::string& path, unsigned char ability, std::vector<std::string>& out) const {
  for (const auto& [key, child] : m_children) child.dump(Utils::combinePath(path, key), ability, out);
  if ((m_abilities & ability) != 0) out.push_back(path);
}

}  // namespace LinuxLib

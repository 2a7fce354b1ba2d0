/*
 * Keeps a key tree in a tab-separated text file. Every public call loads the whole file under one
 * mutex, and a call that changes something rewrites it through a temporary file renamed over the
 * old one. Keys are indexed by their path folded to uppercase with the Windows-1251 rules, so
 * lookups ignore case while the stored path keeps its first spelling. A set of folded paths can be
 * marked to fail. The category manager builds GUID-named keys on these calls.
 */
#include "platform/com/registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/cp1251.h"

namespace com {

namespace {

std::string fold(const std::string& s) {
  std::string out = orv::cp1251_upper(s);
  return out;
}

// path keeps the first spelling seen; values maps a folded name to the name as last set and its
// value.
struct Key {
  std::string path;  // as created
  std::map<std::string, std::pair<std::string, std::string>>
      values;  // folded name -> (name, value)
};
using Tree = std::map<std::string, Key>;  // folded path -> key

std::mutex g_mu;
std::set<std::string>& failures() {
  static std::set<std::string> f;
  return f;
}
std::atomic<bool> g_fail_catman{false};

// Escaping keeps tabs and line breaks inside names or values from splitting a record when it is
// read back.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[++i];
      // Any other escaped character stands for itself, which undoes doubled backslashes; a lone
      // trailing backslash is kept as is.
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return parts;
}

Tree load() {
  Tree tree;
  std::ifstream in(RegistryFile(), std::ios::binary);
  std::string line;
  Key* current = nullptr;
  // A missing file gives an empty tree. Lines that are not a two-part K, or a three-part V after
  // some K, are skipped, and a repeated K reopens the same key and replaces its spelling.
  while (std::getline(in, line)) {
    const auto parts = split_tabs(line);
    if (parts.size() == 2 && parts[0] == "K") {
      const std::string path = unescape(parts[1]);
      current = &tree[fold(path)];
      current->path = path;
    } else if (parts.size() == 3 && parts[0] == "V" && current != nullptr) {
      const std::string name = unescape(parts[1]);
      current->values[fold(name)] = {name, unescape(parts[2])};
    }
  }
  return tree;
}

bool save(const Tree& tree) {
  const std::filesystem::path file = RegistryFile();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::string tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const auto& [folded, key] : tree) {
      out << "K\t" << escape(key.path) << '\n';
      for (const auto& [fname, nv] : key.values)
        out << "V\t" << escape(nv.first) << '\t' << escape(nv.second) << '\n';
    }
    out.flush();
    if (!out) return false;
  }
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

std::string trim_path(std::string p) {
  while (!p.empty() && p.back() == '\\') p.pop_back();
  while (!p.empty() && p.front() == '\\') p.erase(p.begin());
  return p;
}

bool failing(const std::string& path) {
  return failures().count(fold(path)) != 0;
}

// Creates the key and its parents in the tree; false on an injected failure.
Key* create_in(Tree& tree, const std::string& path) {
  // Only the full path is checked against the failure set, so a failing parent does not stop a
  // child. For A\B\C it visits A, A\B and A\B\C, keeping existing spellings, and returns the last.
  if (path.empty() || failing(path)) return nullptr;
  size_t pos = 0;
  for (;;) {
    pos = path.find('\\', pos);
    const std::string prefix = path.substr(0, pos);
    Key& k = tree[fold(prefix)];
    if (k.path.empty()) k.path = prefix;
    if (pos == std::string::npos) return &k;
    ++pos;
  }
}

}  // namespace

std::string RegistryFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // An empty XDG_CONFIG_HOME counts as unset; without HOME the base is .config under the working
  // directory.
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : ".") + "/.config";
  }
  return base + "/Dravelin/registry";
}

bool RegCreateKey(const std::string& path_in) {
  const std::string path = trim_path(path_in);
  std::lock_guard lock(g_mu);
  Tree tree = load();
  if (create_in(tree, path) == nullptr) return false;
  return save(tree);
}

bool RegKeyExists(const std::string& path) {
  std::lock_guard lock(g_mu);
  return load().count(fold(trim_path(path))) != 0;
}

bool RegSetValue(const std::string& path_in, const std::string& name, const std::string& value) {
  const std::string path = trim_path(path_in);
  std::lock_guard lock(g_mu);
  Tree tree = load();
  Key* k = create_in(tree, path);
  if (k == nullptr) return false;
  k->values[fold(name)] = {name, value};
  return save(tree);
}

std::optional<std::string> RegGetValue(const std::string& path, const std::string& name) {
  std::lock_guard lock(g_mu);
  const Tree tree = load();
  const auto it = tree.find(fold(trim_path(path)));
  if (it == tree.end()) return std::nullopt;
  const auto v = it->second.values.find(fold(name));
  if (v == it->second.values.end()) return std::nullopt;
  return v->second.second;
}

bool RegDeleteTree(const std::string& path_in) {
  const std::string path = trim_path(path_in);
  std::lock_guard lock(g_mu);
  if (path.empty() || failing(path)) return false;
  Tree tree = load();
  const std::string f = fold(path);
  // The key itself must exist. Its descendants share the folded path plus a backslash as prefix
  // and sort together, so lower_bound finds the first and the loop stops at the first key without
  // it.
  if (tree.erase(f) == 0) return false;
  const std::string prefix = f + "\\";
  for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.starts_with(prefix);)
    it = tree.erase(it);
  return save(tree);
}

std::vector<std::string> RegSubKeys(const std::string& path_in) {
  const std::string path = trim_path(path_in);
  std::lock_guard lock(g_mu);
  const Tree tree = load();
  const std::string prefix = fold(path) + "\\";
  std::vector<std::string> out;
  for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.starts_with(prefix);
       ++it) {
    // Only direct children are kept, and the name is cut from the stored path, so it comes back in
    // its created spelling.
    const std::string rest = it->second.path.substr(prefix.size());
    if (rest.find('\\') == std::string::npos) out.push_back(rest);
  }
  return out;
}

std::vector<std::string> RegDump() {
  std::lock_guard lock(g_mu);
  const Tree tree = load();
  std::vector<std::string> out;
  for (const auto& [folded, key] : tree) {
    out.push_back(key.path);
    for (const auto& [fname, nv] : key.values)
      out.push_back(key.path + "|" + (nv.first.empty() ? "@" : nv.first) + "=" + nv.second);
  }
  return out;
}

void RegFailKey(const std::string& path) {
  std::lock_guard lock(g_mu);
  failures().insert(fold(trim_path(path)));
}

void RegClearFailures() {
  std::lock_guard lock(g_mu);
  failures().clear();
}

HRESULT CategoryManager::Create(CategoryManager** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The test switch is checked before allocating, so a forced failure leaves *out null; on success
  // the caller owns the new manager.
  if (g_fail_catman.load()) return E_FAIL;
  *out = new CategoryManager();
  return S_OK;
}

void CategoryManagerFailCreate(bool fail) {
  g_fail_catman.store(fail);
}

namespace {
std::string category_key(const GUID& catid) {
  return "Component Categories\\" + GuidToString(catid);
}
std::string impl_key(const CLSID& clsid) {
  return "CLSID\\" + GuidToString(clsid) + "\\Implemented Categories";
}
}  // namespace

HRESULT CategoryManager::RegisterCategory(const GUID& catid, LCID lcid,
                                          const std::string& description) {
  char name[16];
  // The locale becomes a lowercase hex value name: lcid 0x409 gives "409".
  std::snprintf(name, sizeof name, "%x", lcid);
  return RegSetValue(category_key(catid), name, description) ? S_OK : E_FAIL;
}

HRESULT CategoryManager::UnRegisterCategory(const GUID& catid) {
  // The delete result is ignored, so a category that was never registered still gives S_OK.
  RegDeleteTree(category_key(catid));
  return S_OK;
}

HRESULT CategoryManager::RegisterClassImplCategory(const CLSID& clsid, const GUID& catid) {
  return RegCreateKey(impl_key(clsid) + "\\" + GuidToString(catid)) ? S_OK : E_FAIL;
}

HRESULT CategoryManager::UnRegisterClassImplCategory(const CLSID& clsid, const GUID& catid) {
  RegDeleteTree(impl_key(clsid) + "\\" + GuidToString(catid));
  // Once the last category subkey is gone, the empty Implemented Categories key goes too; the
  // CLSID key itself stays.
  if (RegKeyExists(impl_key(clsid)) && RegSubKeys(impl_key(clsid)).empty())
    RegDeleteTree(impl_key(clsid));
  return S_OK;
}

std::vector<CLSID> CategoryManager::ClassesImplementing(const GUID& catid) {
  std::vector<CLSID> out;
  for (const std::string& sub : RegSubKeys("CLSID")) {
    CLSID c;
    // Subkeys that are not braced GUIDs are skipped; each other class costs one more file read.
    if (StringToGuid(sub, c) && RegKeyExists(impl_key(c) + "\\" + GuidToString(catid)))
      out.push_back(c);
  }
  return out;
}

}  // namespace com

// The simulation kernel's registry: an in-memory tree of keys with typed
// values under HKEY_LOCAL_MACHINE, key handles that carry their access
// rights, and the test controls that fill the tree directly or from
// Registry Editor text (parsed in reg_text.cpp).
//
// The registry has a lock of its own. Its calls never block and never touch
// the kernel's objects or clock, so nothing here is ordered against the
// kernel lock; the fault check runs before the registry lock is taken.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/kernel_internal.h"
#include "platform/sim/reg_text.h"
#include "platform/sim/sim_kernel.h"

namespace plat {
const HKEY HKEY_LOCAL_MACHINE = (HKEY)(uintptr_t)0x80000002;
}  // namespace plat

namespace {

using plat::HKEY;

// Compared with the handle's value rather than the global, so that a call
// made from another file's static initialiser still recognises the root.
constexpr uintptr_t kRootHandle = 0x80000002u;

constexpr int32_t kErrorKeyDeleted = 1018;  // ERROR_KEY_DELETED
constexpr uint32_t kOptionVolatile = 0x1;
constexpr uint32_t kOptionOpenLink = 0x8;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyAllAccess = 0xF003F;
constexpr uint32_t kGenericExecute = 0x20000000u;
constexpr uint32_t kGenericAll = 0x10000000u;
// The rights that denials are compared on. READ_CONTROL is part of both
// KEY_READ and KEY_WRITE: comparing it would make a subtree denied for
// writing unreadable as well. The WOW64 bits choose a view and grant nothing.
constexpr uint32_t kComparedRights = 0xFFFFu & ~0x0300u;

int32_t Code(uint32_t error) { return static_cast<int32_t>(error); }

std::string Fold(const std::string& text) {
    std::string folded(text);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

uint32_t MapGenericRights(uint32_t access) {
    uint32_t mapped =
        access & ~(plat::GENERIC_READ | plat::GENERIC_WRITE | kGenericExecute | kGenericAll);
    if (access & (plat::GENERIC_READ | kGenericExecute)) mapped |= plat::KEY_READ;
    if (access & plat::GENERIC_WRITE) mapped |= plat::KEY_WRITE;
    if (access & kGenericAll) mapped |= kKeyAllAccess;
    return mapped;
}

using Path = sim::detail::RegPath;
using sim::detail::ImportStep;
using sim::detail::ParseRegText;
using sim::detail::SplitKeyPath;

Path FoldPath(const Path& path) {
    Path folded;
    folded.reserve(path.size());
    for (const std::string& part : path) folded.push_back(Fold(part));
    return folded;
}

// A relative key path: components between single backslashes; one trailing
// backslash is tolerated, a leading one or an empty component is not.
bool SplitSubKey(const std::string& text, Path* path) {
    path->clear();
    if (text.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\\', start);
        path->push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (path->size() > 1 && path->back().empty()) path->pop_back();
    for (const std::string& part : *path) {
        if (part.empty()) return false;
    }
    return true;
}


struct Key {
    struct NamedValue {
        std::string name;  // the case of the first writer
        sim::RegValue value;
    };
    std::string name;
    std::map<std::string, std::shared_ptr<Key>> subkeys;  // by folded name
    std::map<std::string, NamedValue> values;             // by folded name; "" is the default
    bool deleted = false;  // handles still open on it answer ERROR_KEY_DELETED
};

struct OpenKey {
    std::shared_ptr<Key> key;
    Path foldedPath;  // where the key sits, for the checks of keys opened below it
    uint32_t access = 0;
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<Key> root = std::make_shared<Key>();
    std::map<Path, uint32_t> denials;  // folded path -> denied rights
    std::unordered_map<uintptr_t, OpenKey> handles;
    // Never restarted, not even by a reset: a handle left over from an
    // earlier test must stay invalid rather than name someone else's key.
    uintptr_t nextHandle = 0x10000;
    uint64_t closeCalls = 0;
};

// Never destroyed: a thread still running at exit must not find it gone.
Registry& State() {
    static Registry* registry = new Registry;
    return *registry;
}

bool IsPrefix(const Path& prefix, const Path& path) {
    if (prefix.size() > path.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i] != path[i]) return false;
    }
    return true;
}

bool Denied(const Registry& reg, const Path& foldedPath, uint32_t access) {
    for (const auto& [path, rights] : reg.denials) {
        if ((rights & access & kComparedRights) && IsPrefix(path, foldedPath)) return true;
    }
    return false;
}

int32_t Resolve(const Registry& reg, HKEY handle, OpenKey* open) {
    if (reinterpret_cast<uintptr_t>(handle) == kRootHandle) {
        open->key = reg.root;
        open->foldedPath.clear();
        auto denial = reg.denials.find(Path{});
        open->access = kKeyAllAccess & ~(denial == reg.denials.end() ? 0u : denial->second & kComparedRights);
        return Code(plat::ERROR_SUCCESS);
    }
    auto found = reg.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == reg.handles.end()) return Code(plat::ERROR_INVALID_HANDLE);
    *open = found->second;
    return open->key->deleted ? kErrorKeyDeleted : Code(plat::ERROR_SUCCESS);
}

HKEY AddHandle(Registry& reg, std::shared_ptr<Key> key, Path foldedPath, uint32_t access) {
    const uintptr_t value = reg.nextHandle;
    reg.nextHandle += 4;
    reg.handles.emplace(value, OpenKey{std::move(key), std::move(foldedPath), access});
    return reinterpret_cast<HKEY>(value);
}

std::shared_ptr<Key> FindKey(std::shared_ptr<Key> key, const Path& path) {
    for (const std::string& part : path) {
        auto child = key->subkeys.find(Fold(part));
        if (child == key->subkeys.end()) return nullptr;
        key = child->second;
    }
    return key;
}

std::shared_ptr<Key> CreateKey(std::shared_ptr<Key> key, const Path& path) {
    for (const std::string& part : path) {
        std::shared_ptr<Key>& child = key->subkeys[Fold(part)];
        if (!child) {
            child = std::make_shared<Key>();
            child->name = part;
        }
        key = child;
    }
    return key;
}

void MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& [name, child] : key.subkeys) MarkDeleted(*child);
}

void DeleteKeyAt(Registry& reg, const Path& path) {
    if (path.empty()) {
        // The root itself cannot go; it loses everything below it.
        for (auto& [name, child] : reg.root->subkeys) MarkDeleted(*child);
        reg.root->subkeys.clear();
        reg.root->values.clear();
        return;
    }
    std::shared_ptr<Key> parent = FindKey(reg.root, Path(path.begin(), path.end() - 1));
    if (!parent) return;
    auto child = parent->subkeys.find(Fold(path.back()));
    if (child == parent->subkeys.end()) return;
    MarkDeleted(*child->second);
    parent->subkeys.erase(child);
}

void StoreValue(Key& key, const std::string& name, sim::RegValue value) {
    auto inserted = key.values.try_emplace(Fold(name), Key::NamedValue{name, {}});
    inserted.first->second.value = std::move(value);
}

// The test controls take paths from test code; one that names no key under
// the root is a mistake in the test, reported at once instead of passing
// silently against an empty key.
Path ControlPath(const std::string& keyPath, const char* control) {
    Path path;
    if (!SplitKeyPath(keyPath, &path)) {
        std::fprintf(stderr, "sim::%s: \"%s\" is not a key path under HKEY_LOCAL_MACHINE\n", control,
                     keyPath.c_str());
        std::abort();
    }
    return path;
}

}  // namespace

namespace sim::detail {

// A full path as the test controls and .reg files write it, rooted at
// HKEY_LOCAL_MACHINE (or HKLM).
bool SplitKeyPath(const std::string& text, RegPath* path) {
    if (!SplitSubKey(text, path) || path->empty()) return false;
    const std::string root = Fold(path->front());
    if (root != "hkey_local_machine" && root != "hklm") return false;
    path->erase(path->begin());
    return true;
}

}  // namespace sim::detail

// ---- The Win32 registry calls -----------------------------------------------

namespace plat {

int32_t RegCreateKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t access, HKEY* result) {
    sim::SchedulingPoint();
    if (result) *result = nullptr;
    uint32_t error = 0;
    if (sim::detail::ShouldFail(sim::Fault::RegCreateKeyEx, &error)) return Code(error);
    if (!result || !subKey || (options & ~kOptionVolatile)) return Code(ERROR_INVALID_PARAMETER);
    Path relative;
    if (!SplitSubKey(subKey, &relative)) return Code(ERROR_INVALID_PARAMETER);
    access = MapGenericRights(access);

    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    OpenKey base;
    if (int32_t rc = Resolve(reg, root, &base)) return rc;
    Path target = base.foldedPath;
    for (const std::string& part : relative) target.push_back(Fold(part));
    // Checked before anything is created, so a denied create leaves no keys.
    if (Denied(reg, target, access)) return Code(ERROR_ACCESS_DENIED);
    std::shared_ptr<Key> key = FindKey(base.key, relative);
    if (!key) {
        if (!(base.access & kKeyCreateSubKey)) return Code(ERROR_ACCESS_DENIED);
        key = CreateKey(base.key, relative);
    }
    *result = AddHandle(reg, std::move(key), std::move(target), access);
    return Code(ERROR_SUCCESS);
}

int32_t RegOpenKeyEx(HKEY root, const char* subKey, uint32_t options, uint32_t access, HKEY* result) {
    sim::SchedulingPoint();
    if (result) *result = nullptr;
    uint32_t error = 0;
    if (sim::detail::ShouldFail(sim::Fault::RegOpenKeyEx, &error)) return Code(error);
    if (!result || (options & ~kOptionOpenLink)) return Code(ERROR_INVALID_PARAMETER);
    Path relative;
    if (!SplitSubKey(subKey ? subKey : "", &relative)) return Code(ERROR_INVALID_PARAMETER);
    access = MapGenericRights(access);

    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    OpenKey base;
    if (int32_t rc = Resolve(reg, root, &base)) return rc;
    std::shared_ptr<Key> key = FindKey(base.key, relative);
    if (!key) return Code(ERROR_FILE_NOT_FOUND);
    Path target = base.foldedPath;
    for (const std::string& part : relative) target.push_back(Fold(part));
    if (Denied(reg, target, access)) return Code(ERROR_ACCESS_DENIED);
    *result = AddHandle(reg, std::move(key), std::move(target), access);
    return Code(ERROR_SUCCESS);
}

int32_t RegSetValueEx(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
    sim::SchedulingPoint();
    uint32_t error = 0;
    if (sim::detail::ShouldFail(sim::Fault::RegSetValueEx, &error)) return Code(error);
    if (!data && size != 0) return Code(ERROR_INVALID_PARAMETER);

    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    OpenKey open;
    if (int32_t rc = Resolve(reg, key, &open)) return rc;
    if (!(open.access & KEY_SET_VALUE)) return Code(ERROR_ACCESS_DENIED);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    StoreValue(*open.key, name ? name : "", sim::RegValue{type, std::vector<uint8_t>(bytes, bytes + size)});
    return Code(ERROR_SUCCESS);
}

int32_t RegQueryValueEx(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
    sim::SchedulingPoint();
    uint32_t error = 0;
    if (sim::detail::ShouldFail(sim::Fault::RegQueryValueEx, &error)) return Code(error);
    if (data && !size) return Code(ERROR_INVALID_PARAMETER);

    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    OpenKey open;
    if (int32_t rc = Resolve(reg, key, &open)) return rc;
    if (!(open.access & KEY_QUERY_VALUE)) return Code(ERROR_ACCESS_DENIED);
    auto found = open.key->values.find(Fold(name ? name : ""));
    if (found == open.key->values.end()) return Code(ERROR_FILE_NOT_FOUND);
    const sim::RegValue& value = found->second.value;
    const uint32_t length = static_cast<uint32_t>(value.data.size());
    if (type) *type = value.type;
    if (!data) {
        if (size) *size = length;
        return Code(ERROR_SUCCESS);
    }
    if (*size < length) {
        *size = length;
        return Code(ERROR_MORE_DATA);
    }
    if (length) std::memcpy(data, value.data.data(), length);
    *size = length;
    return Code(ERROR_SUCCESS);
}

int32_t RegDeleteValue(HKEY key, const char* name) {
    sim::SchedulingPoint();
    uint32_t error = 0;
    if (sim::detail::ShouldFail(sim::Fault::RegDeleteValue, &error)) return Code(error);

    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    OpenKey open;
    if (int32_t rc = Resolve(reg, key, &open)) return rc;
    if (!(open.access & KEY_SET_VALUE)) return Code(ERROR_ACCESS_DENIED);
    if (open.key->values.erase(Fold(name ? name : "")) == 0) return Code(ERROR_FILE_NOT_FOUND);
    return Code(ERROR_SUCCESS);
}

int32_t RegCloseKey(HKEY key) {
    sim::SchedulingPoint();
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    ++reg.closeCalls;
    // Win32 lets a caller close a predefined key; it stays usable.
    if (reinterpret_cast<uintptr_t>(key) == kRootHandle) return Code(ERROR_SUCCESS);
    if (reg.handles.erase(reinterpret_cast<uintptr_t>(key)) == 0) return Code(ERROR_INVALID_HANDLE);
    return Code(ERROR_SUCCESS);
}

}  // namespace plat

// ---- Test controls ----------------------------------------------------------

namespace sim {

bool ImportReg(const std::string& text, std::string* error) {
    // Parsed whole before anything is applied: a malformed line leaves the
    // registry exactly as it was.
    std::vector<ImportStep> steps;
    if (!ParseRegText(text, &steps, error)) return false;

    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (ImportStep& step : steps) {
        switch (step.kind) {
            case ImportStep::kCreateKey:
                CreateKey(reg.root, step.path);
                break;
            case ImportStep::kDeleteKey:
                DeleteKeyAt(reg, step.path);
                break;
            case ImportStep::kSetValue:
                StoreValue(*CreateKey(reg.root, step.path), step.name, std::move(step.value));
                break;
            case ImportStep::kDeleteValue:
                if (std::shared_ptr<Key> key = FindKey(reg.root, step.path)) key->values.erase(Fold(step.name));
                break;
        }
    }
    if (error) error->clear();
    return true;
}

void SetRegValue(const std::string& keyPath, const std::string& name, uint32_t type,
                 const std::vector<uint8_t>& data) {
    const Path path = ControlPath(keyPath, "SetRegValue");
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    StoreValue(*CreateKey(reg.root, path), name, RegValue{type, data});
}

void SetRegString(const std::string& keyPath, const std::string& name, const std::string& text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    SetRegValue(keyPath, name, plat::REG_SZ, data);
}

void SetRegDword(const std::string& keyPath, const std::string& name, uint32_t value) {
    SetRegValue(keyPath, name, plat::REG_DWORD,
                {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

void DeleteRegValue(const std::string& keyPath, const std::string& name) {
    const Path path = ControlPath(keyPath, "DeleteRegValue");
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (std::shared_ptr<Key> key = FindKey(reg.root, path)) key->values.erase(Fold(name));
}

void DeleteRegKey(const std::string& keyPath) {
    const Path path = ControlPath(keyPath, "DeleteRegKey");
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    DeleteKeyAt(reg, path);
}

bool RegKeyExists(const std::string& keyPath) {
    const Path path = ControlPath(keyPath, "RegKeyExists");
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return FindKey(reg.root, path) != nullptr;
}

bool GetRegValue(const std::string& keyPath, const std::string& name, RegValue* value) {
    const Path path = ControlPath(keyPath, "GetRegValue");
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::shared_ptr<Key> key = FindKey(reg.root, path);
    if (!key) return false;
    auto found = key->values.find(Fold(name));
    if (found == key->values.end()) return false;
    if (value) *value = found->second.value;
    return true;
}

// Checked when a key is opened or created, as Win32 checks rights: handles
// already open keep what they were granted. A mask of 0 lifts the denial.
void DenyRegAccess(const std::string& keyPath, uint32_t accessMask) {
    const Path path = FoldPath(ControlPath(keyPath, "DenyRegAccess"));
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    accessMask = MapGenericRights(accessMask);
    if (accessMask == 0) {
        reg.denials.erase(path);
    } else {
        reg.denials[path] = accessMask;
    }
}

int64_t OpenRegKeys() { return detail::LiveRegistryHandles(); }

uint64_t RegCloseCalls() {
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.closeCalls;
}

namespace detail {

void ResetRegistry() {
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    MarkDeleted(*reg.root);
    reg.root = std::make_shared<Key>();
    reg.denials.clear();
    reg.handles.clear();
    reg.closeCalls = 0;
}

int64_t LiveRegistryHandles() {
    Registry& reg = State();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return static_cast<int64_t>(reg.handles.size());
}

}  // namespace detail
}  // namespace sim

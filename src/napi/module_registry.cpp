#include "napi/module_registry.h"

#include <algorithm>

namespace tessark::napi {

ModuleRegistry& ModuleRegistry::instance() {
  // Never destroyed: environments may still register while the process exits.
  static ModuleRegistry* registry = new ModuleRegistry;
  return *registry;
}

void ModuleRegistry::add_function(int step, std::string js_name, napi_callback callback) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{step, false, JsFunctionEntry{std::move(js_name), callback}, {}});
}

void ModuleRegistry::add_class(int step, std::string native_name, std::string js_name,
                               std::vector<JsProperty> properties) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{step, true, {}, JsClassEntry{std::move(native_name), std::move(js_name), std::move(properties)}});
}

std::vector<ModuleRegistry::Entry> ModuleRegistry::sorted() const {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries = entries_;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.step < b.step; });
  return entries;
}

std::vector<JsFunctionEntry> ModuleRegistry::functions() const {
  std::vector<JsFunctionEntry> out;
  for (auto& entry : sorted())
    if (!entry.is_class) out.push_back(std::move(entry.function));
  return out;
}

std::vector<JsClassEntry> ModuleRegistry::classes() const {
  std::vector<JsClassEntry> out;
  for (auto& entry : sorted()) {
    if (!entry.is_class) continue;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const JsClassEntry& c) { return c.native_name == entry.klass.native_name; });
    if (same == out.end()) {
      out.push_back(std::move(entry.klass));
    } else {
      for (auto& property : entry.klass.properties) same->properties.push_back(std::move(property));
    }
  }
  return out;
}

RegisterFunction::RegisterFunction(int step, const char* js_name, napi_callback callback) {
  ModuleRegistry::instance().add_function(step, js_name, callback);
}

RegisterClass::RegisterClass(int step, const char* name, std::initializer_list<JsProperty> properties) {
  ModuleRegistry::instance().add_class(step, name, name, std::vector<JsProperty>(properties));
}

}  // namespace tessark::napi

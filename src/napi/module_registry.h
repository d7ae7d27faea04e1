#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "napi/node_api_table.h"

namespace tessark::napi {

// Where an entry stands in the module's registration list. Static initialisers of different files
// run in no fixed order, so each entry names its step and the list is kept sorted by it; entries of
// one step keep the order in which they were made.
enum RegistrationStep : int {
  kStepSseClientFunction = 1,
  kStepSseStreamFunction = 2,
  kStepSseClientClass = 3,
  kStepSseStreamClass = 4,
  kStepSseClientClose = 5,
  kStepSseStreamClose = 6,
  kStepHttpClientClass = 7,
  kStepHttpClientProperties = 8,  // the 15 properties, made in ascending order of name
};

struct JsProperty {
  std::string name;
  napi_callback callback = nullptr;
  napi_property_attributes attributes = napi_default_jsproperty;
  bool is_constructor = false;
};

struct JsFunctionEntry {
  std::string js_name;
  napi_callback callback = nullptr;
};

struct JsClassEntry {
  std::string native_name;
  std::string js_name;
  std::vector<JsProperty> properties;
};

// The process-wide registration list, filled before any JavaScript runs and read by every module
// registration.
class ModuleRegistry {
 public:
  static ModuleRegistry& instance();

  void add_function(int step, std::string js_name, napi_callback callback);
  // An entry naming a class that is already listed adds its properties to that class.
  void add_class(int step, std::string native_name, std::string js_name, std::vector<JsProperty> properties = {});

  // Functions and classes in registration order, each class with all of its properties.
  std::vector<JsFunctionEntry> functions() const;
  std::vector<JsClassEntry> classes() const;

 private:
  struct Entry {
    int step;
    bool is_class;
    JsFunctionEntry function;
    JsClassEntry klass;
  };
  std::vector<Entry> sorted() const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Static registrars: `static const RegisterFunction kSseClient{kStepSseClientFunction, "sseClient", cb};`
struct RegisterFunction {
  RegisterFunction(int step, const char* js_name, napi_callback callback);
};

struct RegisterClass {
  // The JavaScript name equals the native type name.
  RegisterClass(int step, const char* name, std::initializer_list<JsProperty> properties = {});
};

}  // namespace tessark::napi

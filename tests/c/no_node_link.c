/* The library must load and resolve every symbol in a process without Node.js, and its module
 * entry point must be there for Node.js to find. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  const char* dir = getenv("TESSARK_BINARY_DIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/libtessark.so", dir ? dir : ".");
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    return 1;
  }
  if (dlsym(library, "napi_register_module_v1") == NULL) {
    fprintf(stderr, "napi_register_module_v1 missing\n");
    return 1;
  }
  /* Node-API stays unresolved here: it is looked up in the host process, never linked. */
  if (dlsym(library, "napi_create_object") != NULL) {
    fprintf(stderr, "the library exports Node-API functions of its own\n");
    return 1;
  }
  if (dlclose(library) != 0) {
    fprintf(stderr, "dlclose: %s\n", dlerror());
    return 1;
  }
  return 0;
}

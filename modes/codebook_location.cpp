#include "modes/codebook_location.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>


namespace vqf {

bool CodebookPathBeside(const void *code_address, char *path, int size) {
  Dl_info info;
  link_map *map = nullptr;
  char module[PATH_MAX];
  if (dladdr1(code_address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 && map != nullptr &&
      map->l_name != nullptr && map->l_name[0] != '\0') {
    if (std::snprintf(module, sizeof module, "%s", map->l_name) >= static_cast<int>(sizeof module)) return false;
  } else {
    // Linked into the executable itself: its own path.
    ssize_t length = ::readlink("/proc/self/exe", module, sizeof module - 1);
    if (length <= 0) return false;
    module[length] = '\0';
  }
  const char *slash = std::strrchr(module, '/');
  const int directory = slash != nullptr ? static_cast<int>(slash - module + 1) : 0;
  if (size <= 0) return false;
  const int length = std::snprintf(path, static_cast<std::size_t>(size), "%.*s%s", directory, module, kCodebookFileName);
  return length >= 0 && length < size;
}

}  // namespace vqf
